# cmake -D BINARY=... -D LABELS=a,b -D OUTPUT=... [-D PREFIX=prefix.] [-D WRAPPER=...]
#       [-D FILTER=...] [-D TIMEOUT=...] -P register-gtest-cases.cmake
# Runs after each link of a test binary: asks the binary for its own list of the
# test cases that FILTER selects (--gtest_list_tests) and writes one ctest test
# per case, PREFIXSuite.Case, which runs that case alone (inside WRAPPER when
# given). A list that names no case fails the build: the strict main refuses to
# list nothing, and so does this script.
set(filter_arg "")
if(FILTER)
  set(filter_arg "--gtest_filter=${FILTER}")
endif()
execute_process(
  COMMAND "${BINARY}" --gtest_list_tests ${filter_arg}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests ${filter_arg} failed (${status}):\n${errors}")
endif()

set(command "")
if(WRAPPER)
  set(command "[==[${WRAPPER}]==] ")
endif()
string(APPEND command "[==[${BINARY}]==]")
string(REPLACE "," ";" labels "${LABELS}")
set(properties "LABELS [==[${labels}]==]")
if(TIMEOUT)
  string(APPEND properties " TIMEOUT ${TIMEOUT}")
endif()

# "Suite." lines, each followed by "  Case" lines; a comment ("  # ...") may follow
# either for typed or parameterised tests.
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(text "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +([^ ]+)$" AND NOT suite STREQUAL "")
    set(name "${suite}.${CMAKE_MATCH_1}")
    string(APPEND text
      "add_test([==[${PREFIX}${name}]==] ${command} [==[--gtest_filter=${name}]==])\n"
      "set_tests_properties([==[${PREFIX}${name}]==] PROPERTIES ${properties})\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BINARY} lists no test case")
endif()

# Written whole and then moved, so that ctest never reads half a list.
file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
