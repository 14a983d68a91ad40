find_package(GTest REQUIRED)
include(GoogleTest)

# pelto_add_unit_test(name SOURCES ... LIBS ...): a GoogleTest binary, registered
# with CTest under the label "unit" (also run in the sanitizer build).
function(pelto_add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pelto_options)
  gtest_discover_tests(${name} PROPERTIES LABELS "unit;${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
