# cmake -DPROGRAM=<test program> -DOUTPUT=<file> -P VekoListSuites.cmake
# Writes the names of the program's GoogleTest suites, in the order the program has them, as the list
# `veko_suites` for ctest to read.
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result
  TIMEOUT 60)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} could not list its tests (${_result}):\n${_listing}\n${_errors}")
endif()
string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suites "")
foreach(_line IN LISTS _lines)
  # A suite's line ends in a dot, then perhaps a comment with a typed suite's parameter; its tests'
  # lines are indented.
  if(_line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    list(APPEND _suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT _suites)
  message(FATAL_ERROR "${PROGRAM} lists no tests")
endif()
file(WRITE "${OUTPUT}.new" "set(veko_suites \"${_suites}\")\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
