// The page's requests for paths that the embedded front end does not hold:
// the region pictures in the pictures folder, by file name.
#pragma once

#include <string>
#include <string_view>

#include "desktop/constant/paths.h"

namespace desktop::main {

struct FileAnswer {
  int Status = 200;
  std::string Body;
};

// Drops one leading "/" from path, writes "Requesting file: <name>" to
// standard error and answers with the file's bytes, or status 400 with
// "Could not load file <name>" when the name does not stay inside the
// pictures folder (a symbolic link leading out of it included) or the file
// cannot be read.
FileAnswer FileLoader(const constant::Paths& paths, std::string_view path);

}  // namespace desktop::main
