# Python for the tests, found once, and quenta_add_pytest() to run a pytest file.
#
# Debian's pytest, pyserial and matplotlib are seen by Debian's interpreter, which may not
# be the first python3 on PATH: /usr/bin/python3 is taken where it exists, unless
# Python3_EXECUTABLE names another.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python that runs the tests")
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "No Python 3 interpreter: the Python and end-to-end tests are left out")
endif()

# Instrumented libraries cannot be loaded by Python, which lacks the sanitizer's runtime;
# and what only exercises Python need not run again in those builds.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(QUENTA_SANITIZED ON)
else()
  set(QUENTA_SANITIZED OFF)
endif()

# The programs under test, for every pytest file of a Linux build.
set(QUENTA_PYTEST_ENVIRONMENT PYTHONPATH=${CMAKE_SOURCE_DIR}/python PYTHONDONTWRITEBYTECODE=1)
if(NOT WIN32)
  foreach(pair TELVAR_LIB:telvar QUENTA_SIM:quenta-sim OMBREL:ombrel)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 variable)
    list(GET pair 1 target)
    if(TARGET ${target})
      list(APPEND QUENTA_PYTEST_ENVIRONMENT "${variable}=$<TARGET_FILE:${target}>")
    endif()
  endforeach()
endif()

# quenta_add_pytest(NAME FILE [PYTHON_ONLY] [TIMEOUT SECONDS] [ENVIRONMENT VAR=VALUE...])
#
# One CTest test that runs the pytest file FILE (relative to the calling folder): each
# case is named in the test's log and in test-reports/NAME.xml (JUnit) of the build
# folder. Skipped (77) without pytest, or when every case skips itself. PYTHON_ONLY
# tests are left out of sanitizer builds.
function(quenta_add_pytest name file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "PYTHON_ONLY" "TIMEOUT" "ENVIRONMENT")
  if(NOT Python3_Interpreter_FOUND OR (arg_PYTHON_ONLY AND QUENTA_SANITIZED))
    return()
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/support/run_pytest.py
      ${CMAKE_CURRENT_SOURCE_DIR}/${file}
      --junitxml=${CMAKE_BINARY_DIR}/test-reports/${name}.xml -o junit_suite_name=${name})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${arg_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${QUENTA_PYTEST_ENVIRONMENT};${arg_ENVIRONMENT}")
endfunction()
