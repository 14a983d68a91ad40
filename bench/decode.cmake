pelto_add_benchmark(decode_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/decode_bench.cpp LIBS downloads)
