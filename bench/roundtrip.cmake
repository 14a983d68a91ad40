# Page-to-native round trips in the real webview beside bare WebKitGTK handlers
# that do the same work by the plainest means.
# A plain program (the loop runs inside the page); it needs a display, so
# tools/bench.sh runs it inside tests/e2e/sandbox.sh.
add_executable(roundtrip_bench ${CMAKE_CURRENT_SOURCE_DIR}/roundtrip_bench.cpp)
pelto_embed(TARGET roundtrip_bench NAME roundtrip_loop_js FILE ${CMAKE_CURRENT_SOURCE_DIR}/roundtrip/loop.js)
target_link_libraries(roundtrip_bench PRIVATE app_core config shell shell_gtk PkgConfig::GTK3 PkgConfig::WEBKIT
  nlohmann_json::nlohmann_json pelto_options)
pelto_shell_program(roundtrip_bench)
