# Installs the library, its headers, the tools, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TRAX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PrTRAXIUMctl)

install(TARGETS PrTRAXIUMctl EXPORT PrTRAXIUMctlTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The headers keep their folders: #include "control/traxiumctl.h".
install(DIRECTORY control link terminal records fingerprint platform
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/PrTRAXIUMctl
        FILES_MATCHING PATTERN "*.h" PATTERN "*.inc")
foreach(tool traxctl traxsim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The licence travels with the package.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/PrTRAXIUMctl)

install(EXPORT PrTRAXIUMctlTargets NAMESPACE PrTRAXIUMctl:: DESTINATION ${TRAX_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PrTRAXIUMctlConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/PrTRAXIUMctlConfig.cmake
                              INSTALL_DESTINATION ${TRAX_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/PrTRAXIUMctlConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/PrTRAXIUMctlConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/PrTRAXIUMctlConfigVersion.cmake
        DESTINATION ${TRAX_PACKAGE_DIR})

# pkg-config: every path relative to the file's own place, so the install can move.
set(TRAX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY
           ${CMAKE_INSTALL_PREFIX}/${TRAX_PC_DIR} OUTPUT_VARIABLE TRAX_PC_TO_PREFIX)
# A static library on Windows needs Winsock beside it.
set(TRAX_PC_SYSTEM_LIBS "")
if(WIN32)
  set(TRAX_PC_SYSTEM_LIBS " -lws2_32")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/PrTRAXIUMctl.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/PrTRAXIUMctl.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/PrTRAXIUMctl.pc DESTINATION ${TRAX_PC_DIR})
