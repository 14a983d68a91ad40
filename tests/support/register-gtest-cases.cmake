# cmake -D BINARY=... -D WRAPPER=... -D PREFIX=... -D LABEL=... -D OUTPUT=... -P register-gtest-cases.cmake
# Runs after each link of a test binary that needs a session of its own (the
# end-to-end sandbox, the fault tests' namespace): asks the binary for its own
# list of test cases (--gtest_list_tests) and writes one ctest test per case,
# PREFIX.Suite.Case, which runs that case alone inside WRAPPER.
execute_process(
  COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${status}):\n${errors}")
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
      "add_test([==[${PREFIX}.${name}]==] [==[${WRAPPER}]==] [==[${BINARY}]==] [==[--gtest_filter=${name}]==])\n"
      "set_tests_properties([==[${PREFIX}.${name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT 180)\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BINARY} lists no test case")
endif()

# Written whole and then moved, so that ctest never reads half a list.
file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
