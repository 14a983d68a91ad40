# One event to 1, 4 and 16 listening windows beside the bare engine's own script
# evaluation in as many webviews; a plain program that needs a display.
add_executable(events_bench ${CMAKE_CURRENT_SOURCE_DIR}/events_bench.cpp)
target_link_libraries(events_bench PRIVATE app_core config shell shell_gtk PkgConfig::GTK3 PkgConfig::WEBKIT
  pelto_options)
pelto_shell_program(events_bench)
