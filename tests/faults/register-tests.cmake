# cmake -D BINARY=... -D SESSION=... -D OUTPUT=... -P register-tests.cmake
# Runs after each link of the fault tests' binary: asks it for its list of test
# cases and writes one ctest test per case, which runs that case alone inside
# fault-session.sh.
execute_process(
  COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${status}):\n${errors}")
endif()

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
      "add_test([==[faults.${name}]==] [==[${SESSION}]==] [==[${BINARY}]==] [==[--gtest_filter=${name}]==])\n"
      "set_tests_properties([==[faults.${name}]==] PROPERTIES LABELS faults TIMEOUT 180)\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BINARY} lists no test case")
endif()

# Written whole and then moved, so that ctest never reads half a list.
file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
