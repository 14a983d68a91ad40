# The pixel answer of the largest image in the real shell window: the shell
# process's memory and its main loop's longest stall; a plain program that needs
# a display, run inside tests/e2e/sandbox.sh.
add_executable(image_reply_bench ${CMAKE_CURRENT_SOURCE_DIR}/image_reply_bench.cpp)
pelto_embed(TARGET image_reply_bench NAME image_reply_calls_js FILE ${CMAKE_CURRENT_SOURCE_DIR}/image_reply/calls.js)
target_link_libraries(image_reply_bench PRIVATE app_core config shell shell_gtk PkgConfig::GTK3 PkgConfig::WEBKIT
  nlohmann_json::nlohmann_json pelto_options)
