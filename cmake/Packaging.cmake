# Debian packages of the install components (cpack -G DEB in a build
# configured with the "package" preset, whose prefix is /usr):
#   libqmapi1      runtime  the shared library
#   libqmapi-dev   dev      headers, link name, CMake package, pkg-config file
#   qmapi-tools    tools    qmc, qmsim, their man pages, qmc's completion
#   python3-qmapi  python   the Python package (when it was built)
# The library's dependencies come from dpkg-shlibdeps; the packages' own
# dependencies on each other name the exact version, which they share.
set(CPACK_PACKAGE_NAME qmapi)
set(CPACK_PACKAGE_VENDOR "qmapi")
set(CPACK_PACKAGE_CONTACT "qmapi maintainers <qmapi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote administration of firewalls")
# The prefix the build was configured for: the pkg-config file and the
# library directory (multiarch under /usr) follow it.
set(CPACK_QMAPI_CONFIGURED_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qmc links libqmapi.so.1 from this build: dpkg-shlibdeps finds it here, and
# the dependency on its package is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_COMPONENTS_ALL runtime dev tools)
if(TARGET qmapi_python_core)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqmapi${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Remote administration of firewalls - shared library
 qmapi administers network firewalls over their management protocol:
 remote files and commands, the gateway and its connections, the
 configuration lock and the firewall's log.")
# The library's shlibs file, so that programs built against it depend on
# this package from this version on.
file(WRITE ${PROJECT_BINARY_DIR}/debian/runtime/shlibs
  "libqmapi ${PROJECT_VERSION_MAJOR} libqmapi${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/runtime/shlibs)

set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqmapi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Remote administration of firewalls - development files
 The C++ headers of qmapi, the library's link name, its CMake package
 (find_package(qmapi)) and its pkg-config file.")

set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qmapi-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
# qmsim runs the emulated firewall's commands in a private view when bwrap is
# there, and on this machine's files otherwise; qmc -J runs the system's ssh.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "bubblewrap, openssh-client")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Remote administration of firewalls - qmc and qmsim
 qmc administers one firewall or a fleet from the command line: files,
 remote commands, the gateway, the configuration lock and the log.
 qmsim emulates a firewall's management services for development, demos
 and tests.")

if(TARGET qmapi_python_core)
  # The compiled module is built for this one Python version.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qmapi)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  math(EXPR _qmapi_next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${_qmapi_next_minor})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/python3-qmapi/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/python3-qmapi/prerm)
  # connect(jump=...) runs the system's ssh.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS openssh-client)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Remote administration of firewalls - Python package
 The qmapi package for Python 3: connections, files, transfers, the
 gateway, the configuration lock and the log of firewalls, with the
 library built in.")
endif()

# Windows: one ZIP of the DLL, its import libraries (libqmapi.dll.a for
# MinGW-w64, qmapi.lib and qmapi.def), the headers, the CMake package and
# qmc.exe (cpack in build/windows).
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  # Without their debugging sections (four fifths of their size).
  set(CPACK_STRIP_FILES ON)
endif()

# Checks per generator, when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackChecks.cmake)

include(CPack)
