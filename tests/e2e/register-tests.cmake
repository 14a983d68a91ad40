# cmake -D E2E_BINARY=... -D E2E_SANDBOX=... -D OUTPUT=... -P register-tests.cmake
# Runs after each link of the end-to-end binary: asks it for its own list of
# test cases (--gtest_list_tests) and writes one ctest test per case, which runs
# that case alone inside the sandbox.
execute_process(
  COMMAND "${E2E_BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${E2E_BINARY} --gtest_list_tests failed (${status}):\n${errors}")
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
      "add_test([==[e2e.${name}]==] [==[${E2E_SANDBOX}]==] [==[${E2E_BINARY}]==] [==[--gtest_filter=${name}]==])\n"
      "set_tests_properties([==[e2e.${name}]==] PROPERTIES LABELS e2e TIMEOUT 180)\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${E2E_BINARY} lists no test case")
endif()

# Written whole and then moved, so that ctest never reads half a list.
file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
