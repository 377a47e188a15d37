# Read by cpack for every generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages install under /usr, this build under "
    "${CPACK_PACKAGING_INSTALL_PREFIX}: build them with `cmake --preset package`")
endif()
