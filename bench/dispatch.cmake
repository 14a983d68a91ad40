pelto_add_benchmark(dispatch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_bench.cpp LIBS app_core)
# The counting operator new pairs with free(); GCC cannot see that through the inlining.
target_compile_options(dispatch_bench PRIVATE -Wno-mismatched-new-delete)
