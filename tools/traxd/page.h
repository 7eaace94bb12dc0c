// traxd's web page: its files, built into the binary from tools/traxd/page by
// embed_page.cmake, served at / and /page/NAME.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace traxd {

struct PageFile {
  const char* name;  // the file's name in tools/traxd/page ("index.html")
  const char* contentType;
  const unsigned char* data;
  std::size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

std::span<const PageFile> PageFiles();

}  // namespace traxd
