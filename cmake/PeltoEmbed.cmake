# pelto_embed(TARGET target NAME symbol FILE path [BROTLI])
# Turns a file into a C++ byte array at build time: declares
#   namespace pelto::embedded { extern const std::span<const unsigned char> <symbol>; }
# in <symbol>.hpp, optionally Brotli-compressed.
function(pelto_embed)
  cmake_parse_arguments(E "BROTLI" "TARGET;NAME;FILE" "" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cpp ${out_dir}/${E_NAME}.cpp)
  set(out_hpp ${out_dir}/pelto/embedded/${E_NAME}.hpp)
  set(mode raw)
  if(E_BROTLI)
    set(mode brotli)
  endif()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/pelto/embedded
    COMMAND pelto_embed_tool ${mode} ${E_NAME} ${E_FILE} ${out_cpp} ${out_hpp}
    DEPENDS pelto_embed_tool ${E_FILE}
    COMMENT "Embedding ${E_FILE} as ${E_NAME}")
  target_sources(${E_TARGET} PRIVATE ${out_cpp})
  target_include_directories(${E_TARGET} PUBLIC ${out_dir})
endfunction()
