find_package(GTest REQUIRED)

# The main of every GoogleTest binary (tests/support/strict_gtest_main.cpp): a run
# that ran no test, skipped one or holds a disabled one fails, and so does a
# listing that lists nothing.
add_library(pelto_gtest_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/strict_gtest_main.cpp)
target_link_libraries(pelto_gtest_main PUBLIC GTest::gtest PRIVATE pelto_options)

# Where a case needs root (another user's files, a user of its own): as root in a
# mount namespace of its own with private HOME and temporary folders, through
# sudo for an account that is not root, and a plain failure where neither works.
set(PELTO_AS_ROOT_WRAPPER ${PROJECT_SOURCE_DIR}/tests/faults/fault-session.sh)

# pelto_add_gtest_cases(target LABELS label... [PREFIX prefix] [WRAPPER script]
#                       [FILTER gtest-filter] [TIMEOUT seconds]):
# one ctest test per test case of the target that FILTER selects (all when none),
# [PREFIX.]Suite.Case, each run alone (inside WRAPPER when given), from the
# binary's own list after each link. Before the first build the list is missing:
# a test [PREFIX.]target_NOT_BUILT then fails and says so. Unlike CMake's own
# discovery, a case's output never marks it skipped: the strict main's failure
# stands.
function(pelto_add_gtest_cases target)
  cmake_parse_arguments(G "" "PREFIX;WRAPPER;FILTER;TIMEOUT" "LABELS" ${ARGN})
  if(NOT G_LABELS)
    message(FATAL_ERROR "pelto_add_gtest_cases(${target}): LABELS missing")
  endif()
  # Several lists may come from one binary (its root cases apart from the rest).
  get_property(count TARGET ${target} PROPERTY PELTO_GTEST_LISTS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY PELTO_GTEST_LISTS ${count})
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_list${count}.cmake)
  set(prefix "")
  if(G_PREFIX)
    set(prefix "${G_PREFIX}.")
  endif()
  string(REPLACE ";" "," labels "${G_LABELS}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${list_file}
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${target}> -D "WRAPPER=${G_WRAPPER}"
      -D "PREFIX=${prefix}" -D "FILTER=${G_FILTER}" -D "LABELS=${labels}" -D "TIMEOUT=${G_TIMEOUT}"
      -D OUTPUT=${list_file}
      -P ${PROJECT_SOURCE_DIR}/tests/support/register-gtest-cases.cmake
    VERBATIM)
  set(placeholder "${prefix}${target}_NOT_BUILT")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_include${count}.cmake
    "if(EXISTS [==[${list_file}]==])\n"
    "  include([==[${list_file}]==])\n"
    "else()\n"
    "  add_test([==[${placeholder}]==] ${target}_not_built)\n"
    "  set_tests_properties([==[${placeholder}]==] PROPERTIES LABELS [==[${G_LABELS}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_include${count}.cmake)
endfunction()

# pelto_add_unit_test(name SOURCES ... LIBS ... [LABELS ...] [ROOT_CASES filter]):
# a GoogleTest binary with the strict main, each case registered with CTest under
# the label "unit" (also run in the sanitizer build). The cases that ROOT_CASES
# selects (a gtest filter) run as root, inside PELTO_AS_ROOT_WRAPPER.
function(pelto_add_unit_test name)
  cmake_parse_arguments(T "" "ROOT_CASES" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} pelto_gtest_main GTest::gtest GTest::gmock pelto_options)
  if(T_ROOT_CASES)
    pelto_add_gtest_cases(${name} LABELS unit ${T_LABELS} FILTER "-${T_ROOT_CASES}")
    pelto_add_gtest_cases(${name} LABELS unit ${T_LABELS} FILTER "${T_ROOT_CASES}" WRAPPER ${PELTO_AS_ROOT_WRAPPER}
      TIMEOUT 120)
  else()
    pelto_add_gtest_cases(${name} LABELS unit ${T_LABELS})
  endif()
endfunction()

# pelto_add_wrapped_gtest_cases(target WRAPPER script PREFIX prefix LABEL label):
# the cases of a binary that needs a session of its own (the end-to-end sandbox,
# the fault tests' namespace), each run alone inside WRAPPER. The sanitizer
# build's program runs several times slower (the longest case, a storm of 100,000
# calls, takes about two minutes there), and has more time.
if(PELTO_SANITIZE)
  set(PELTO_SESSION_CASE_TIMEOUT 600)
else()
  set(PELTO_SESSION_CASE_TIMEOUT 180)
endif()
function(pelto_add_wrapped_gtest_cases target)
  cmake_parse_arguments(W "" "WRAPPER;PREFIX;LABEL" "" ${ARGN})
  pelto_add_gtest_cases(${target} PREFIX ${W_PREFIX} WRAPPER ${W_WRAPPER} LABELS ${W_LABEL}
    TIMEOUT ${PELTO_SESSION_CASE_TIMEOUT})
endfunction()

# pelto_add_node_test(name FILES ... ENVIRONMENT ...): Node's test runner over the
# files, label "node". Without Node the test is still registered, and fails saying
# why: a test that cannot run never counts as passed. So does a run that ran no
# test, or skipped one or left one to do.
find_program(NODE_EXECUTABLE NAMES node nodejs)
function(pelto_add_node_test name)
  cmake_parse_arguments(N "" "" "FILES;ENVIRONMENT" ${ARGN})
  if(NODE_EXECUTABLE)
    # TAP, for its summary lines whatever the version's default reporter.
    add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} --test --test-reporter=tap ${N_FILES})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${N_ENVIRONMENT}"
      FAIL_REGULAR_EXPRESSION "# tests 0[\r\n];# skipped [1-9];# todo [1-9]")
  else()
    message(WARNING "node not found: ${name} fails until Node 18 or newer is installed")
    add_test(NAME ${name} COMMAND sh -c "echo 'node not found: ${name} needs Node 18 or newer' >&2; exit 1")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS node)
endfunction()
