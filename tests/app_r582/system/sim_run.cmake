# The simulated card with its scripted chassis, for a few seconds and until
# the chassis is through its steps: the port container reaches its channel
# module, and the watchdog chip saw at least one feed per 500 ms of the run
# and no miss.
#   cmake -DAPP=... -DROOT=... -DSECONDS=... [-DEMULATOR=a|b|c] -P sim_run.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(
  COMMAND ${emulator} ${APP} --sim --chassis --root ${ROOT} --seconds ${SECONDS}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 240)
set(all "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "app_r582 ended with ${rc}\n${all}")
endif()
if(all MATCHES "Sanitizer|runtime error")
  message(FATAL_ERROR "sanitizer report\n${all}")
endif()
if(NOT all MATCHES "D7ctrl0 video bit rate now 4000000")
  message(FATAL_ERROR "the port container did not reach D7ctrl0\n${all}")
endif()
if(NOT all MATCHES "watchdog: ([0-9]+) feeds in ([0-9]+) ms, ([0-9]+) missed")
  message(FATAL_ERROR "no watchdog report\n${all}")
endif()
set(feeds ${CMAKE_MATCH_1})
set(ms ${CMAKE_MATCH_2})
set(missed ${CMAKE_MATCH_3})
# A feed takes 450 ms of sleep and its two 1 ms pulses, and each sleep ends
# late on a loaded host (the chips boot meanwhile): 500 ms a feed still
# catches a watchdog that stops or slows down, the miss count the rest.
math(EXPR due "${ms} / 500")
if(NOT missed EQUAL 0 OR feeds LESS due OR due LESS 1)
  message(FATAL_ERROR "watchdog: ${feeds} feeds in ${ms} ms (${due} due), ${missed} missed\n${all}")
endif()
message(STATUS "watchdog: ${feeds} feeds in ${ms} ms (${due} due), 0 missed")
