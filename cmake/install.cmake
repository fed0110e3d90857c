# What `cmake --install` puts in place, and the Debian package `cpack -G DEB` makes of it:
# the library with its soname, telvar.h, Ombrel and quenta-sim, a CMake package
# (find_package(Telvar) gives Telvar::telvar), telvar.pc for pkg-config, and the docs.
include(CMakePackageConfigHelpers)

set(TELVAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Telvar)
set(TELVAR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/telvar)

install(TARGETS telvar EXPORT TelvarTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/telvar)
install(EXPORT TelvarTargets NAMESPACE Telvar:: DESTINATION ${TELVAR_CMAKE_DIR})
# The build tree is a package too (Telvar_DIR=build): the same target, on the library
# as built. Its config files are the ones installed, written here.
export(EXPORT TelvarTargets NAMESPACE Telvar::
  FILE ${CMAKE_CURRENT_BINARY_DIR}/TelvarTargets.cmake)
configure_package_config_file(cmake/TelvarConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TelvarConfig.cmake INSTALL_DESTINATION ${TELVAR_CMAKE_DIR})
# 1.20 serves anyone asking for 1.x up to 1.20: the soname changes with the major number.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TelvarConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TelvarConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TelvarConfigVersion.cmake DESTINATION ${TELVAR_CMAKE_DIR})

# telvar.pc names the prefix the tree is installed to, which `cmake --install --prefix`
# and CPack choose only at install time: so it is written then.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix for telvar.pc")
endif()
install(CODE "
  set(TELVAR_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TELVAR_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(TELVAR_PC_VERSION \"${PROJECT_VERSION}\")
  set(telvar_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/telvar.pc\")
  message(STATUS \"Installing: \${telvar_pc}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/telvar.pc.in\" \"\${telvar_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${telvar_pc}\")
")

install(FILES README.md DESTINATION ${TELVAR_DOC_DIR})
# The README links to docs/, which travels along.
if(EXISTS ${CMAKE_SOURCE_DIR}/docs)
  install(DIRECTORY docs DESTINATION ${TELVAR_DOC_DIR})
endif()
file(GLOB TELVAR_LICENSE_FILES ${CMAKE_SOURCE_DIR}/LICENSE* ${CMAKE_SOURCE_DIR}/COPYING*)
if(TELVAR_LICENSE_FILES)
  install(FILES ${TELVAR_LICENSE_FILES} DESTINATION ${TELVAR_DOC_DIR})
endif()

# The Python package (python/telvar), where the distribution's python3 finds it.
set(TELVAR_PYTHON_DIR lib/python3/dist-packages CACHE STRING
  "Where the install puts the Python package telvar, relative to the prefix")
if(EXISTS ${CMAKE_SOURCE_DIR}/python/telvar AND NOT WIN32)
  install(DIRECTORY python/telvar DESTINATION ${TELVAR_PYTHON_DIR}
    PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
  # The version is the project's: the installed package is told, a checkout reads
  # CMakeLists.txt itself.
  configure_file(cmake/telvar_version.py.in python/telvar/_version.py @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/telvar/_version.py
    DESTINATION ${TELVAR_PYTHON_DIR}/telvar)
  # The installed package loads the library installed with it, wherever the tree is
  # unpacked (a DESTDIR stage too): it gets the way from its folder to the library's.
  install(CODE "
    set(package_dir \"${TELVAR_PYTHON_DIR}/telvar\")
    set(library_dir \"${CMAKE_INSTALL_LIBDIR}\")
    foreach(dir package_dir library_dir)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
      endif()
    endforeach()
    file(RELATIVE_PATH TELVAR_RELATIVE_LIBDIR \"\${package_dir}\" \"\${library_dir}\")
    set(layout \"\$ENV{DESTDIR}\${package_dir}/_installed.py\")
    message(STATUS \"Installing: \${layout}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/telvar_installed.py.in\" \"\${layout}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${layout}\")
  ")
  # The station's command, which finds the package installed with it the same way.
  install(CODE "
    set(python_dir \"${TELVAR_PYTHON_DIR}\")
    set(bin_dir \"${CMAKE_INSTALL_BINDIR}\")
    foreach(dir python_dir bin_dir)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
      endif()
    endforeach()
    file(RELATIVE_PATH TELVAR_RELATIVE_PYTHONDIR \"\${bin_dir}\" \"\${python_dir}\")
    set(command \"\$ENV{DESTDIR}\${bin_dir}/telvar-station\")
    message(STATUS \"Installing: \${command}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/telvar-station.in\" \"\${command}\" @ONLY)
    file(CHMOD \"\${command}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${command}\")
  ")
endif()

# One package with everything above.
if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME telvar)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "QUENTA device tools")
  set(CPACK_PACKAGE_CONTACT "QUENTA device tools maintainers <quenta-tools@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Telvar library, Ombrel test utility and quenta-sim for QUENTA RF generators")
  set(CPACK_PACKAGE_DESCRIPTION "Telvar controls QUENTA high-voltage RF generators over \
serial ports, local or network (RFC 2217). Ombrel is its console test utility; quenta-sim \
serves a simulated device for trying both without hardware. Includes the C header, \
pkg-config file and CMake package.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Dependencies from the binaries' own imports; shlibs and the ldconfig trigger for
  # libtelvar.so.1.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # Ombrel and quenta-sim use the package's own library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/devicelib)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkgconf, cmake")
  if(EXISTS ${CMAKE_SOURCE_DIR}/python/telvar)
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "${CPACK_DEBIAN_PACKAGE_SUGGESTS}, python3")
  endif()
  set(CPACK_STRIP_FILES OFF)
  include(CPack)
endif()
