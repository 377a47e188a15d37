# What `cmake --install` puts where, in components that the Debian packages
# follow: runtime (the shared library), dev (headers, the library's link
# name, the CMake package and the pkg-config file), tools (qmc, qmsim, and
# the man pages and completion of docs/), python (the Python package).
include(CMakePackageConfigHelpers)

set(QMAPI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qmapi)

install(TARGETS qmapi EXPORT qmapiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(DIRECTORY include/qmapi ${PROJECT_BINARY_DIR}/include/qmapi
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
install(EXPORT qmapiTargets NAMESPACE qmapi:: DESTINATION ${QMAPI_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/qmapiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qmapiConfig.cmake
  INSTALL_DESTINATION ${QMAPI_CMAKE_DIR})
# 1.x programs build against any later 1.x; 2.0 would change the soname too.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qmapiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qmapiConfig.cmake ${PROJECT_BINARY_DIR}/qmapiConfigVersion.cmake
  DESTINATION ${QMAPI_CMAKE_DIR} COMPONENT dev)

configure_file(cmake/qmapi.pc.in ${PROJECT_BINARY_DIR}/qmapi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qmapi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
