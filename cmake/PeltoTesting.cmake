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

# pelto_add_wrapped_gtest_cases(target WRAPPER script PREFIX prefix LABEL label):
# one ctest test per test case of the target, PREFIX.Suite.Case, each run alone
# inside WRAPPER, from the binary's own list after each link. Before the first
# build the list is missing: a test PREFIX.NOT_BUILT then fails and says so.
function(pelto_add_wrapped_gtest_cases target)
  cmake_parse_arguments(W "" "WRAPPER;PREFIX;LABEL" "" ${ARGN})
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_list.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${list_file}
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${target}> -D WRAPPER=${W_WRAPPER}
      -D PREFIX=${W_PREFIX} -D LABEL=${W_LABEL} -D OUTPUT=${list_file}
      -P ${PROJECT_SOURCE_DIR}/tests/support/register-gtest-cases.cmake
    VERBATIM)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake
    "if(EXISTS [==[${list_file}]==])\n"
    "  include([==[${list_file}]==])\n"
    "else()\n"
    "  add_test(${W_PREFIX}.NOT_BUILT ${target}_not_built)\n"
    "  set_tests_properties(${W_PREFIX}.NOT_BUILT PROPERTIES LABELS ${W_LABEL})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
endfunction()

# pelto_add_node_test(name FILES ... ENVIRONMENT ...): Node's test runner over the
# files, label "node". Without Node the tests are left out with a warning, except
# under CI, which must run every test: there a missing Node fails the configure.
find_program(NODE_EXECUTABLE NAMES node nodejs)
function(pelto_add_node_test name)
  cmake_parse_arguments(N "" "" "FILES;ENVIRONMENT" ${ARGN})
  if(NODE_EXECUTABLE)
    add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} --test ${N_FILES})
    set_tests_properties(${name} PROPERTIES LABELS node ENVIRONMENT "${N_ENVIRONMENT}")
  elseif(DEFINED ENV{CI})
    message(FATAL_ERROR "node not found: ${name} needs Node 18 or newer")
  else()
    message(WARNING "node not found: ${name} is not registered")
  endif()
endfunction()
