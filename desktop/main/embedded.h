// The built front end, compiled into the executable: its files by URL path
// ("/index.html", "/assets/..."). Empty when the build found no built front
// end.
#pragma once

#include <cstddef>
#include <string_view>

namespace desktop::main {

struct EmbeddedFile {
  std::string_view Path;  // "/index.html"
  std::string_view Mime;
  const unsigned char* Data;
  size_t Size;
};

// The file at path ("/" is "/index.html"), or null.
const EmbeddedFile* FindEmbedded(std::string_view path);
// Number of embedded files.
size_t EmbeddedCount();

}  // namespace desktop::main
