# Test support for the Windows cross build, included from tests/CMakeLists.txt.
# There is no GoogleTest package for the target, so Debian's sources (libgtest-dev)
# are built along; the test programs then run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
# Building telvar.dll and ombrel.exe needs neither: without them the tests are left out
# and one placeholder test says why (QUENTA_WINDOWS_TESTS is then OFF).
set(QUENTA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
find_program(QUENTA_WINE NAMES wine64 wine HINTS /usr/lib/wine)
set(QUENTA_WINDOWS_TESTS ON)
if(NOT QUENTA_WINE)
  set(missing "Wine is not installed (Debian: wine64 wine)")
elseif(NOT EXISTS ${QUENTA_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(missing "GoogleTest sources not found in ${QUENTA_GOOGLETEST_SOURCE} (Debian: libgtest-dev)")
endif()
if(DEFINED missing)
  set(QUENTA_WINDOWS_TESTS OFF)
  message(WARNING "Windows tests skipped: ${missing}. telvar.dll and ombrel.exe build all the same.")
  add_test(NAME windows_tests_skipped
    COMMAND sh -c "echo 'Windows tests skipped: ${missing}'; exit 77")
  set_tests_properties(windows_tests_skipped PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${QUENTA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

foreach(lib gtest gtest_main gmock gmock_main)
  # Not our code: our warning flags (and -Werror) stay off it.
  set_target_properties(${lib} PROPERTIES COMPILE_OPTIONS "")
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# Tests are listed when CTest runs, under Wine, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# CTest creates the Wine prefix before it lists the tests (this folder's include file
# runs before those of the suites): listing the tests of the first program must not pay
# for it (discovery has a time limit of a few seconds). The build never needs Wine.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/wine_prefix.cmake "
execute_process(COMMAND \"${CMAKE_CROSSCOMPILING_EMULATOR}\" --init-prefix \"${CMAKE_BINARY_DIR}\"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(WARNING \"Creating the Wine prefix in ${CMAKE_BINARY_DIR}/wine-prefix failed (\${result})\")
endif()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/wine_prefix.cmake)
