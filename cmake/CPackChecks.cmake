# Read by cpack for every generator.
# Debian packages place their files under /usr; a build configured for
# another prefix would give them a pkg-config file and library directory of
# that prefix.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QMAPI_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages install under /usr, this build under "
    "${CPACK_QMAPI_CONFIGURED_PREFIX}: build them with `cmake --preset package`")
endif()
