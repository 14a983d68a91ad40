pelto_add_benchmark(acl_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acl_bench.cpp LIBS config shell)
