# d7_sample on its simulated chips: it must end with status 0 and bring the
# system up, its output free of sanitizer reports.
#   cmake -DAPP=... -DROOT=... [-DEMULATOR=a|b|c] -P d7_sample_run.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${APP} --sim --install --root ${ROOT} --scale 20
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 140)
if(NOT rc STREQUAL "0" OR NOT out MATCHES "<<<<<< SYSTEM IS UP >>>>>>" OR "${out}${err}" MATCHES "Sanitizer|runtime error")
  message(FATAL_ERROR "d7_sample: status ${rc}, want 0 and the system up:\n${out}${err}")
endif()
