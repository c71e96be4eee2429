// The cache file: state kept across restarts in one LMDB file (`cache.db` in
// the home directory) with two named databases ("buckets"): "selected" (group
// name -> selected member) and "fakeip" (host -> address bytes, address bytes
// -> host, and the fake-IP pool's two state keys).
//
// LMDB has no timed wait for a writer held by another process, and lets
// several processes share a file; this file is meant for one. So the opener
// takes an exclusive lock of its own on the LMDB lock file and gives up after
// LockWait. Commits skip fsync (the OS writes the pages back): a write costs a
// copy into the page cache, not a disk flush, and a crash of the process loses
// nothing; only a crash of the machine may lose the last writes.
//
// Every method may be called from any thread; one mutex serialises them (each
// is a short transaction on a memory map). Values are copied out before the
// transaction ends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace core::profile::cachefile {

inline constexpr std::chrono::seconds LockWait{1};

extern const Error ErrLockTimeout;  // "timeout": another process holds the file

class CacheFile {
 public:
  // Opens (or creates) the store at path. A file that is not a valid store,
  // fails its checks or has another format version is removed and created
  // anew; any error that remains leaves a CacheFile without a DB, whose
  // methods do nothing. Logs as the product does. Never null.
  static std::shared_ptr<CacheFile> Open(const std::string& path);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool HasDB() const;
  const std::string& Path() const { return path_; }

  // Every entry of "selected"; none when StoreSelected is off or there is no
  // DB; empty when the bucket does not exist.
  std::optional<std::map<std::string, std::string>> SelectedMap();
  void SetSelected(std::string_view group, std::string_view selected);

  // The "fakeip" bucket. Keys and values are raw bytes.
  Error PutFakeip(std::string_view key, std::string_view value);
  // Deletes ip, and host when it is not empty; the host's error wins.
  Error DelFakeipPair(std::string_view ip, std::string_view host);
  std::optional<std::string> GetFakeip(std::string_view key);
  // Deletes the whole bucket.
  Error FlushFakeIP();

  void Close();

  struct Env;  // the open store (defined with the code)

 private:
  explicit CacheFile(std::string path);
  Error Put(const char* bucket, std::string_view key, std::string_view value);

  std::string path_;
  mutable std::mutex mu_;
  std::unique_ptr<Env> env_;  // null: no DB
};

// The process-wide cache file at constant::Path.Cache(), opened on the first
// call; later calls return the same object, also when the open failed.
std::shared_ptr<CacheFile> Cache();

}  // namespace core::profile::cachefile
