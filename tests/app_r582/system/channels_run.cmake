# The simulated card with its scripted chassis until every channel has been
# configured, started, changed in real time, stopped and started again: the
# three chips boot through their chip modules and the run ends with one
# summary line per chip.
#   cmake -DAPP=... -DROOT=... -DSECONDS=... -DSCALE=... [-DEMULATOR=a|b|c] -P channels_run.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(
  COMMAND ${emulator} ${APP} --sim --chassis --default-sched --root ${ROOT} --scale ${SCALE} --seconds ${SECONDS}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 240)
set(all "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "app_r582 ended with ${rc}\n${all}")
endif()
if(all MATCHES "Sanitizer|runtime error|QUIT TSKSYSCONFIG|gave up waiting")
  message(FATAL_ERROR "sanitizer report, failed bring-up or a step not reached\n${all}")
endif()
foreach(step "every channel running \\(24 of 24" "the new bit rate in every encoder" "every channel stopped \\(0 of 24"
             "every channel running again \\(24 of 24")
  if(NOT all MATCHES "chassis: ${step}")
    message(FATAL_ERROR "not reached: ${step}\n${all}")
  endif()
endforeach()
foreach(chip 0 1 2)
  if(NOT all MATCHES "summary: chip ${chip}: 8 of 8 channels running; VEN bit rate per channel: 5000000 5100000 5200000 5300000 5400000 5500000 5600000 5700000")
    message(FATAL_ERROR "no summary of chip ${chip} with every channel running at its new rate\n${all}")
  endif()
endforeach()
message(STATUS "three chips, 24 channels: configured, changed, stopped, started again")
