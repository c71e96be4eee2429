/*
 * Carries the fetcher's file work over to the blocking pool and makes the digest that tells
 * changed content from unchanged. Each pool helper packs copies of its arguments into a lambda and
 * returns the task from RunBlocking, so the work refers to nothing of the caller's.
 */
#include "core/component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

namespace core::resource {

Digest MD5(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

namespace detail {

// Plain functions returning the awaitable: the lambdas take the by-value
// parameters, which a coroutine could not hand over safely.
Task<LocalCopy> ReadLocal(std::string path) {
  auto read = [path] {
    LocalCopy c;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return c;  // absent or unreachable: download instead
    // Set before the read: a file that stat finds but ReadAll cannot read has exists true and
    // readErr set, and Initial then fails with that error instead of downloading.
    c.exists = true;
    c.modTime = TimeSource::WallTime(std::chrono::duration_cast<TimeSource::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    Result<std::string> data = file::ReadAll(path);
    if (data.ok()) {
      c.data = std::move(*data);
    } else {
      c.readErr = data.error();
    }
    return c;
  };
  return RunBlocking(std::move(read));
}

Task<Error> SafeWrite(std::string path, std::string data) {
  auto write = [path, data = std::move(data)] { return file::SafeWrite(path, data); };
  return RunBlocking(std::move(write));
}

Task<void> Touch(std::string path, TimeSource::WallTime t) {
  auto touch = [path, t] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2];
    // 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
    ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
    ts[1] = ts[0];
    (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);  // a failure is ignored
  };
  return RunBlocking(std::move(touch));
}

}  // namespace detail

}  // namespace core::resource
