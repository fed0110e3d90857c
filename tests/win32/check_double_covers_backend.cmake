# Fails when the shipped Win32 serial backend imports a Win32 function that the test
# double neither replaces (win32_serial_double_names.h) nor lets through on purpose.
# Usage: cmake -DNM=... -DOBJECTS=<backend objects> -DNAMES=<names header>
#              [-DFILTER=<object name, default os_win32>] -P this file
cmake_minimum_required(VERSION 3.20)
# Trace time stamps: the real clock will do. TELVAR_COM<n>: the real environment (its
# last error cleared first).
# A failure's reason: the double sets the real last error, the system words it.
set(passed_through GetLocalTime GetEnvironmentVariableA GetLastError SetLastError FormatMessageA)
# The C runtime's own: comparing port names without case.
list(APPEND passed_through _stricmp _strnicmp)
# One object's calls at a time: the network transport's objects call Winsock, which the
# doubles do not stand in for (tests/win32 runs it against quenta-sim instead).
if(NOT FILTER)
  set(FILTER os_win32)
endif()
list(FILTER OBJECTS INCLUDE REGEX "${FILTER}")

file(STRINGS ${NAMES} defines REGEX "^#define [A-Za-z]+ Win32Double_")
set(doubled)
foreach(line IN LISTS defines)
  string(REGEX REPLACE "^#define ([A-Za-z]+) .*" "\\1" name "${line}")
  list(APPEND doubled ${name})
endforeach()

execute_process(COMMAND ${NM} -u ${OBJECTS} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} -u ${OBJECTS} failed")
endif()
string(REGEX MATCHALL "__imp_[A-Za-z0-9_]+" imports "${symbols}")
if(NOT imports)
  message(FATAL_ERROR "no Win32 imports found in ${OBJECTS}")
endif()
set(missing)
foreach(import IN LISTS imports)
  string(REGEX REPLACE "^__imp_" "" name ${import})
  if(NOT name IN_LIST doubled AND NOT name IN_LIST passed_through)
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not doubled for the Win32 serial test: ${missing}")
endif()
list(LENGTH imports count)
message(STATUS "${count} imports, each doubled or passed through")
