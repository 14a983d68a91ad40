# Cold and signed-in starts and idle memory of the shell beside a bare WebKitGTK
# program of our own. A plain program that starts both many times; it needs a
# display, the test hosts and a session bus for its keyring, so tools/bench.sh
# runs it inside tests/e2e/sandbox.sh.
add_executable(bare_webview ${CMAKE_CURRENT_SOURCE_DIR}/startup/bare_webview.cpp)
target_link_libraries(bare_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT pelto_options)
find_package(OpenSSL REQUIRED)
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(startup_bench ${CMAKE_CURRENT_SOURCE_DIR}/startup/startup_bench.cpp)
target_compile_definitions(startup_bench PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(startup_bench PRIVATE PkgConfig::BENCH_HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  pelto_options)
add_dependencies(startup_bench bare_webview pelto-amber-tide-relay)
