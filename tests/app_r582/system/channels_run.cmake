# The simulated card with its scripted chassis until every channel has been
# configured, started, changed in real time, stopped and started again: the
# three chips boot through their chip modules and the run ends with one
# summary line per chip. Run as a new user would, without --root and without
# the tests' R582_DEFAULT_SCHED: the card makes a file root of its own below
# TMPDIR (here ROOT) and removes it at exit, and no thread of it runs under
# a real-time policy.
#   cmake -DAPP=... -DROOT=... -DSECONDS=... -DSCALE=... [-DEMULATOR=a|b|c] -P channels_run.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${ROOT})
file(MAKE_DIRECTORY ${ROOT})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=R582_DEFAULT_SCHED TMPDIR=${ROOT}
    bash ${CMAKE_CURRENT_LIST_DIR}/policy_watch.sh ${emulator} ${APP} --sim --chassis --scale ${SCALE} --seconds ${SECONDS}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 240)
set(all "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "app_r582 ended with ${rc}\n${all}")
endif()
if(NOT all MATCHES "app_r582: no --root: the card's files are below ${ROOT}/app_r582-root-")
  message(FATAL_ERROR "no file root of its own announced\n${all}")
endif()
file(GLOB left ${ROOT}/*)
if(left)
  message(FATAL_ERROR "the card's own file root is still there: ${left}\n${all}")
endif()
if(NOT all MATCHES "real-time threads seen: 0\n")
  message(FATAL_ERROR "threads ran under a real-time policy\n${all}")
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
