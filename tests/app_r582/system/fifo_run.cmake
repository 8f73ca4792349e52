# The simulated card asked for the card's own priorities (--fifo): its
# threads run under a real-time policy where the host grants one; skipped
# on a host that refuses real-time priority to this user.
#   cmake -DAPP=... -DROOT=... [-DEMULATOR=a|b|c] -P fifo_run.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND chrt -f 1 true RESULT_VARIABLE granted OUTPUT_QUIET ERROR_QUIET)
if(NOT granted EQUAL 0)
  message(STATUS "the host grants no real-time priority: skipped")
  return()
endif()
file(REMOVE_RECURSE ${ROOT})
file(MAKE_DIRECTORY ${ROOT})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=R582_DEFAULT_SCHED TMPDIR=${ROOT}
    bash ${CMAKE_CURRENT_LIST_DIR}/policy_watch.sh ${emulator} ${APP} --sim --fifo --seconds 4
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
set(all "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "app_r582 ended with ${rc}\n${all}")
endif()
if(NOT all MATCHES "real-time threads seen: ([0-9]+)\n" OR CMAKE_MATCH_1 LESS 1)
  message(FATAL_ERROR "no thread ran under a real-time policy with --fifo\n${all}")
endif()
message(STATUS "${CMAKE_MATCH_1} threads under a real-time policy at once")
