# The Windows build (cross-compiled with MinGW-w64): the header-only libraries that the tools
# use come from the build machine's Debian packages through a folder of links to exactly their
# headers, since the build machine's /usr/include itself must never be on a Windows include
# path.
set(TRAX_HEADER_LINKS ${PROJECT_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${TRAX_HEADER_LINKS})
foreach(entry asio asio.hpp nlohmann CLI)
  if(EXISTS /usr/include/${entry} AND NOT EXISTS ${TRAX_HEADER_LINKS}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${TRAX_HEADER_LINKS}/${entry} SYMBOLIC)
  endif()
endforeach()
foreach(header nlohmann/json.hpp CLI/CLI.hpp)
  if(NOT EXISTS ${TRAX_HEADER_LINKS}/${header})
    message(FATAL_ERROR "${header} not found: install nlohmann-json3-dev and libcli11-dev")
  endif()
endforeach()

if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${TRAX_HEADER_LINKS}
                        INTERFACE_INCLUDE_DIRECTORIES ${TRAX_HEADER_LINKS})
endif()
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
                        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${TRAX_HEADER_LINKS}
                        INTERFACE_INCLUDE_DIRECTORIES ${TRAX_HEADER_LINKS})
endif()

# Windows 7 and later: the Winsock and code page functions the platform uses.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
                        UNICODE _UNICODE)
