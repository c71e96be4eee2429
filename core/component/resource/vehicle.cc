/*
 * Reads provider content from files or over HTTP, and downloads data files. The file helpers
 * block, so the coroutines wrap them in lambdas for RunBlocking, while HTTP traffic is awaited
 * directly. Download joins both: it awaits chunks from the body, hands them in batches to the
 * pool, and ends with one job that closes, verifies and renames the temporary file. Failures
 * travel as Error values, with system errors naming the operation and the path.
 */
#include "core/component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "core/common/utils/fastrand.h"
#include "core/component/http/client.h"

namespace core::resource {

namespace {

// Takes the error number as an argument, so a caller can save errno before another call changes
// it.
Error OsError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

Error WriteAllFd(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked: of 100 bytes it may take 60, and the next round sends
    // the remaining 40. A call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

namespace file {

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  struct stat st {};
  // Only a hint that saves reallocations: the loop reads until end of file, whatever size was
  // reported.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return OsError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error SafeWrite(const std::string& path, std::string_view data) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent and needs no folder.
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return OsError("mkdir", dir.string(), ec.value());
      // create_directories uses 0777 less the umask; the files' folders are 0755.
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return OsError("open", path, errno);
  Error err = WriteAllFd(fd, path, data);
  // A close failure counts only when the writing went well; otherwise the first error is kept.
  if (::close(fd) != 0 && !err) err = OsError("close", path, errno);
  return err;
}

}  // namespace file

Task<Result<std::string>> FileVehicle::Read() {
  // The lambda gets its own copy of the path and does not depend on the vehicle while it runs on
  // the pool.
  std::string path = path_;
  auto read = [path] { return file::ReadAll(path); };
  co_return co_await RunBlocking(std::move(read));
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }

Task<Result<std::string>> HTTPVehicle::Read() {
  // One context spans request and body, so cancel comes only after ReadAll, and each way out calls
  // it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHTTPVehicleTimeout);
  std::string url = url_;
  std::string method = "GET";
  std::map<std::string, std::vector<std::string>> header;
  std::optional<std::string> no_body;
  Task<Result<http::Response>> request =
      http::HttpRequest(ctx, std::move(url), std::move(method), std::move(header), std::move(no_body));
  Result<http::Response> resp = co_await std::move(request);
  if (!resp.ok()) {
    cancel();
    co_return resp.error();
  }
  std::shared_ptr<http::Body> body = resp->Body;
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    (void)body->Close();  // the status decides; the body is not read
    cancel();
    co_return Error::New(resp->Status);
  }
  Result<std::string> data = co_await body->ReadAll();
  (void)body->Close();  // read in full or failed: nothing more to take
  cancel();
  co_return data;
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path));
}

namespace {

// Writes and renames on the blocking pool.
struct TempFile {
  // When the open fails this carries the error text instead: errno belongs to the thread that made
  // the call, so the message is built on the pool.
  std::string path;
  int fd = -1;
};

// Four full chunks of 65536 bytes reach this size, so a large body costs one pool job per 256 KiB
// or so, not one per chunk.
constexpr size_t kDownloadFlush = 256 * 1024;

}  // namespace

Task<Error> Download(ContextPtr ctx, std::string url, std::string path, DownloadVerifier verify) {
  std::map<std::string, std::vector<std::string>> header{{"User-Agent", {"quorl"}}};
  std::string method = "GET";
  std::optional<std::string> no_body;
  Task<Result<http::Response>> request =
      http::HttpRequest(ctx, std::move(url), std::move(method), std::move(header), std::move(no_body));
  Result<http::Response> resp = co_await std::move(request);
  if (!resp.ok()) co_return resp.error();
  std::shared_ptr<http::Body> body = resp->Body;
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    (void)body->Close();  // an error page is never written over the data file
    co_return Error::New(resp->Status);
  }
  // Beside the target, so the rename stays within one directory; the random suffix makes it
  // unlikely that two downloads of the same path share a temporary file.
  const std::string tmp_path = path + ".download-" + std::to_string(utils::FastRand64() % 1000000000u);
  auto open_tmp = [tmp_path] {
    TempFile t{tmp_path, ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (t.fd < 0) t.path = OsError("open", tmp_path, errno).Message();
    return t;
  };
  TempFile tmp = co_await RunBlocking(std::move(open_tmp));
  if (tmp.fd < 0) {
    (void)body->Close();  // nowhere to write
    co_return Error::New(tmp.path);
  }
  const int fd = tmp.fd;
  std::string pending;
  std::vector<uint8_t> chunk(65536);
  Error err;
  for (;;) {
    IoResult r = co_await body->Read(chunk);
    // Appended before the error is looked at, since the last bytes may come together with the end
    // of the stream.
    pending.append(reinterpret_cast<const char*>(chunk.data()), r.n);
    const bool end = r.err.Is(ErrEOF);
    if (r.err && !end) {
      err = r.err;
      break;
    }
    // At the end this runs even with nothing pending: WriteAllFd returns at once on empty data,
    // and the loop leaves through the test below.
    if (pending.size() >= kDownloadFlush || end) {
      std::string data = std::move(pending);
      pending.clear();
      auto write = [fd, tmp_path, data = std::move(data)] { return WriteAllFd(fd, tmp_path, data); };
      err = co_await RunBlocking(std::move(write));
      if (err || end) break;
    }
  }
  (void)body->Close();  // complete or failed
  // Runs after a failure too, because the descriptor must be closed and the temporary file
  // removed. Verify sees the file after close, and the rename needs all earlier steps to have
  // succeeded, so until then path is untouched.
  auto finish = [fd, tmp_path, path, err, verify]() -> Error {
    Error e = err;
    if (::close(fd) != 0 && !e) e = OsError("close", tmp_path, errno);
    if (!e && verify) e = verify(tmp_path);
    if (!e && ::rename(tmp_path.c_str(), path.c_str()) != 0) e = OsError("rename", tmp_path, errno);
    if (e) ::unlink(tmp_path.c_str());
    return e;
  };
  co_return co_await RunBlocking(std::move(finish));
}

}  // namespace core::resource
