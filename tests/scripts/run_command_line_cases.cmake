# scripts/run's command lines (tests/app_r582/system/command_line.cmake);
# each refusal comes within the case's 20 s, so before any install or build.
expect("--help" 0 "--slots N")
expect("--bogus" 2 "unknown argument --bogus")
expect("--slots" 2 "--slots needs a value")
expect("--slots,99" 2 "--slots: 99 is not a whole number from 1 to 6")
expect("--slots,2.5" 2 "--slots: 2.5 is not a whole number from 1 to 6")
expect("--seconds,abc" 2 "--seconds: abc is not a positive number")
expect("--scale,0" 2 "--scale: 0 is not a positive number")
expect("--kill-card-at,x" 2 "--kill-card-at: x is not a number")
# An input that is not there, or empty, is refused with the other values:
# no run folder is made for it.
set(runs ${CMAKE_CURRENT_LIST_DIR}/../../run)
file(GLOB before LIST_DIRECTORIES true ${runs}/*)
expect("--input-ts,/nonexistent/input.ts" 2 "--input-ts: /nonexistent/input.ts is not a file that can be read")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty.ts "")
expect("--input-ts,${CMAKE_CURRENT_BINARY_DIR}/empty.ts" 2 "--input-ts: ${CMAKE_CURRENT_BINARY_DIR}/empty.ts is empty")
file(GLOB after LIST_DIRECTORIES true ${runs}/*)
if(NOT before STREQUAL after)
  set(failures "${failures}\n[--input-ts] a run folder was made: ${after}")
endif()
