# A program refuses a bad command line before anything starts (the reason
# and its usage, once, on standard error, status 2) and prints its usage for
# --help (status 0). The cases are expect() lines in CASES.
#   cmake -DAPP=... -DNAME=app_r582 -DCASES=file [-DEMULATOR=a|b|c] -P command_line.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(failures "")
# case: arguments (with , for ;), expected status, pattern the output must hold
function(expect args status pattern)
  string(REPLACE "," ";" argv "${args}")
  execute_process(COMMAND ${emulator} ${APP} ${argv}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
  if(status EQUAL 0)
    set(where "${out}")
  else()
    set(where "${err}")
  endif()
  string(REGEX MATCHALL "usage:" usages "${out}${err}")
  list(LENGTH usages n_usages)
  if(NOT rc STREQUAL "${status}" OR NOT where MATCHES "${pattern}" OR NOT where MATCHES "usage: ${NAME}"
     OR NOT n_usages EQUAL 1 OR "${out}${err}" MATCHES "starting|Sanitizer|runtime error")
    set(failures "${failures}\n[${args}] status ${rc}, want ${status} and '${pattern}':\n${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

include(${CASES})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
