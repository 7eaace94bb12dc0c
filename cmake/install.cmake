# Installs the library, its headers, the tools, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TRAX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PrTRAXIUMctl)

install(TARGETS PrTRAXIUMctl EXPORT PrTRAXIUMctlTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Only the public headers, under include/PrTRAXIUMctl (they include each other by relative
# paths): a host writes #include <PrTRAXIUMctl/TRAXIUMctl.h> with include/ on its path.
set(TRAX_PUBLIC_HEADERS
  control/traxiumctl.h control/defaults.h control/events.h control/event_list.h
  control/table_macros.h control/types.h control/surface.h control/methods.h
  control/method_list.h control/guard.h control/async.h control/trace.h control/errors.h
  control/answers.h control/descriptions.h
  link/methods.h terminal/methods.h records/methods.h fingerprint/methods.h
  platform/platform.h platform/serial_settings.h platform/code_page.h
  platform/tcp_keepalive.h)
if(WIN32)
  list(APPEND TRAX_PUBLIC_HEADERS platform/win32_platform.h platform/win32_executor.h)
else()
  list(APPEND TRAX_PUBLIC_HEADERS platform/asio_platform.h)
endif()
foreach(header ${TRAX_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/PrTRAXIUMctl/${folder})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/install-include/TRAXIUMctl.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/PrTRAXIUMctl)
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
