# Build helpers shared by every folder.

# Adds DIR when it has a CMakeLists.txt, and every folder below it that has
# one, so new areas join the build without editing a shared file. A
# CMakeLists.txt therefore never adds its own subfolders.
function(r582_add_subdirs dir)
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND NOT child MATCHES "/(vectors|fixtures|data)$")
      r582_add_subdirs(${child})
    endif()
  endforeach()
endfunction()

if(R582_SANITIZE)
  add_compile_options(-fsanitize=${R582_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${R582_SANITIZE})
endif()
# Float results must not depend on contraction choices of a compiler.
add_compile_options(-ffp-contract=off)

set(R582_WARNINGS -Wall -Wextra -Werror)

# Our own code gets the strict warnings; third-party code built here does not.
function(r582_strict target)
  target_compile_options(${target} PRIVATE ${R582_WARNINGS})
endfunction()

# r582_library(NAME SOURCES ... [LIBS ...] [INCLUDES ...])
function(r582_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  r582_strict(${name})
endfunction()

# r582_test(NAME SOURCES ... [LIBS ...] LABELS unit|sim|system [threads]
#           [TIMEOUT s])
# Label "threads" marks tests that run again under ThreadSanitizer.
function(r582_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  r582_strict(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "R582_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp/${name};R582_DEFAULT_SCHED=1")
  # The chassis's own build: its tasks must keep to the stacks they ask for.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    string(APPEND env ";R582_STACK_LIMITS=1")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# A program's command lines: each case of CASES (expect() lines) refused
# before anything starts with its usage once, or --help answered.
function(r582_command_line_test name program cases)
  string(REPLACE ";" "|" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DAPP=$<TARGET_FILE:${program}> -DEMULATOR=${emulator} -DNAME=${program}
      -DCASES=${cases} -P ${CMAKE_SOURCE_DIR}/tests/app_r582/system/command_line.cmake)
  set_tests_properties(${name} PROPERTIES LABELS "system" TIMEOUT 150)
endfunction()

macro(r582_setup_googletest)
  find_package(Threads REQUIRED)
  # Built from source with this tree's compiler and sanitizer flags, so the
  # same recipe serves the host and the cross builds.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    message(FATAL_ERROR "googletest sources missing: run scripts/deps")
  endif()
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
endmacro()
