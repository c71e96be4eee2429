#include "desktop/main/file_loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace desktop::main {

namespace {

// The real path, or empty when it cannot be resolved (missing file).
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

bool ReadInside(const constant::Paths& paths, std::string_view name, std::string* body) {
  core::Result<std::string> file = paths.GetLocalImagePath(name);
  if (!file) return false;
  const std::string dir = RealPath(paths.Assets);
  const std::string real = RealPath(*file);
  // The name has no '/', so only a link can lead elsewhere; its target must
  // still be a file directly or deeper inside the pictures folder.
  if (dir.empty() || real.size() <= dir.size() + 1 || real.compare(0, dir.size(), dir) != 0 ||
      real[dir.size()] != '/')
    return false;
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(real, std::ios::binary);
  if (!in) return false;
  body->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

FileAnswer FileLoader(const constant::Paths& paths, std::string_view path) {
  std::string_view name = path;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const std::string line = fmt::format("Requesting file: {}\n", name);
  std::fwrite(line.data(), 1, line.size(), stderr);
  FileAnswer answer;
  if (!ReadInside(paths, name, &answer.Body)) {
    answer.Status = 400;
    answer.Body = fmt::format("Could not load file {}", name);
  }
  return answer;
}

}  // namespace desktop::main
