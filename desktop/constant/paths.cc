/*
 * Works out where the application's files live, creates the folders and writes files that must not
 * be replaced. MakePaths fixes the three paths and creates the data folder; the pictures folder
 * waits until EnsureAssets or AssetsPath asks for it. Functions that return an Error or Result
 * leave the decision to the caller, while DataPaths and AssetsPath print the error and end the
 * process.
 */
#include "desktop/constant/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace desktop::constant {

const Error ErrExist = Error::New("file already exists");
const Error ErrBadFileName = Error::New("invalid file name");

namespace {

Error Errno(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode for every folder it creates.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Errno("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // Ends the recursion: a name without a slash, or one directly under the root, has no parent to
  // create.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  // Another process may create the folder between the stat and this call, so EEXIST is no failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", path, errno);
  return Error();
}

}  // namespace

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buf, so it is copied into the returned string before buf goes away.
    return found->pw_dir;
  }
  return {};
}

Result<Paths> MakePaths(const std::string& home) {
  std::string base = home;
  if (base.empty()) {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Errno("getwd", "", errno);
    base = cwd.data();
  }
  Paths p;
  p.Data = base + "/.Morvanex";
  p.Store = p.Data + "/config";
  p.Assets = p.Data + "/assets";
  // It holds the account's records and the server keys: the owner's only.
  if (Error err = MkdirAll(p.Data, 0700)) return err;
  return p;
}

const Paths& DataPaths() {
  // Runs once, even when threads race to the first call; a later change of HOME has no effect.
  static const Paths paths = [] {
    Result<Paths> p = MakePaths(HomeDir());
    if (!p) {
      std::fprintf(stderr, "Mkdir: %s\n", p.error().Message().c_str());
      std::exit(1);
    }
    return *p;
  }();
  return paths;
}

Result<std::string> Paths::EnsureAssets() const {
  if (Error err = MkdirAll(Assets, 0755)) return err;
  return Assets;
}

std::string Paths::AssetsPath() const {
  Result<std::string> p = EnsureAssets();
  if (!p) {
    std::fprintf(stderr, "AssetsPath: %s\n", p.error().Message().c_str());
    std::exit(1);
  }
  return *p;
}

Result<std::string> Paths::GetLocalImagePath(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return ErrBadFileName;
  }
  return Assets + "/" + std::string(name);
}

Error WriteToFileIfNotExists(const std::string& path, std::istream& in) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Returns before the unlink below, so the file another writer made stays.
    if (errno == EEXIST) return ErrExist;
    return Errno("open", path, errno);
  }
  Error err;
  char buf[64 * 1024];
  while (!err) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    // write may take fewer bytes than offered; the loop goes on from off. A 100000-byte picture
    // arrives as reads of 65536 and 34464 bytes, and the short one is written before the eof test
    // ends the outer loop.
    for (std::streamsize off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Errno("write", path, errno);
        break;
      }
      off += w;
    }
    if (in.bad()) err = Error::New("read " + path + ": stream failed");
    if (in.eof() || n == 0) break;
  }
  // An earlier error wins over a failing close, as it came first.
  if (::close(fd) != 0 && !err) err = Errno("close", path, errno);
  if (err) ::unlink(path.c_str());  // a partial picture would never be replaced
  return err;
}

}  // namespace desktop::constant
