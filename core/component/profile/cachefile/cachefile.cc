/*
 * Keeps two key-value tables in one LMDB file and copes with a broken or busy file. Open calls
 * OpenEnv, which takes a file lock, opens the environment and reads through its main database; a
 * damaged file is deleted and opening is tried one more time. After that the reads and writes take
 * mu_, check env_ and run one Txn, which is committed by a successful write and otherwise aborted
 * by its destructor. With no environment, after a failed Open or after Close, they return without
 * doing anything.
 */
#include "core/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/component/profile/profile.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::profile::cachefile {

const Error ErrLockTimeout = Error::New("timeout");

namespace {

constexpr const char* kBucketSelected = "selected";
constexpr const char* kBucketFakeip = "fakeip";
// Address space only: the file grows with its contents.
constexpr size_t kMapSize = size_t{1} << 30;

Error MdbError(int rc) { return Error::New(mdb_strerror(rc)); }

// Borrows the bytes, which must outlive the LMDB call. The const_cast only fits the C struct: the
// calls here do not write through it.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// The open kinds that mean "not a store of ours": replace the file.
bool Invalid(int rc) {
  // A true result gets the file deleted, so failures that say nothing about its contents, such as
  // a permission error, must stay out of this list.
  return rc == MDB_INVALID || rc == MDB_CORRUPTED || rc == MDB_VERSION_MISMATCH || rc == MDB_PAGE_NOTFOUND;
}

// Aborts a transaction that was not committed.
class Txn {
 public:
  Txn() = default;
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int Begin(MDB_env* env, bool write) { return mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_); }
  int Commit() {
    int rc = mdb_txn_commit(txn_);
    // mdb_txn_commit frees the transaction even when it fails, so an abort in the destructor would
    // free it twice.
    txn_ = nullptr;
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

}  // namespace

struct CacheFile::Env {
  MDB_env* env = nullptr;
  int lock_fd = -1;  // our exclusive flock on the data file
  // The environment is closed first, so the lock is held until the store is no longer in use.
  ~Env() {
    if (env != nullptr) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

namespace {

struct OpenResult {
  std::unique_ptr<CacheFile::Env> env;
  Error err;
  // Set only for codes that Invalid accepts; a lock timeout leaves it false, so a file in use
  // elsewhere is not deleted.
  bool invalid = false;
};

}  // namespace

namespace {

OpenResult OpenEnv(const std::string& path) {
  OpenResult out;
  auto env = std::make_unique<CacheFile::Env>();
  env->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (env->lock_fd < 0) {
    out.err = Error::New(std::string("open ") + path + ": " + std::strerror(errno));
    return out;
  }
  // flock has no timeout, so it is tried without blocking every 20 ms, about 50 times in the one
  // second of LockWait. The deadline is checked after a failed try, so at least one is made.
  const auto give_up = std::chrono::steady_clock::now() + LockWait;
  while (::flock(env->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      out.err = Error::New(std::string("flock: ") + std::strerror(errno));
      return out;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      out.err = ErrLockTimeout;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int rc = mdb_env_create(&env->env);
  // LMDB needs the database limit set before the environment is opened; without it no named
  // database can be used.
  if (rc == 0) rc = mdb_env_set_maxdbs(env->env, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(env->env, kMapSize);
  // MDB_NOSUBDIR makes path the data file itself rather than a directory. MDB_NOTLS ties reader
  // slots to transactions instead of threads. The empty file that open() may have just created
  // counts as a new store.
  if (rc == 0) rc = mdb_env_open(env->env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0666);
  if (rc == 0) {
    // A valid header over broken pages shows only on a read: walk the main
    // database (the bucket names) once.
    Txn txn;
    // The transaction lives in this inner scope so that it ends before env is destroyed on the
    // error path below.
    rc = txn.Begin(env->env, false);
    MDB_dbi dbi;
    if (rc == 0) rc = mdb_dbi_open(txn.get(), nullptr, 0, &dbi);
    MDB_cursor* cur = nullptr;
    if (rc == 0) rc = mdb_cursor_open(txn.get(), dbi, &cur);
    if (rc == 0) {
      MDB_val k, v;
      while ((rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) == 0) {
      }
      // This code is how the cursor reports the end of the database; any other one is a real
      // failure.
      if (rc == MDB_NOTFOUND) rc = 0;
      mdb_cursor_close(cur);
    }
  }
  if (rc != 0) {
    out.err = MdbError(rc);
    out.invalid = Invalid(rc);
    return out;
  }
  out.env = std::move(env);
  return out;
}

}  // namespace

CacheFile::CacheFile(std::string path) : path_(std::move(path)) {}
// Defaulted here, where Env is a complete type, because unique_ptr needs that to delete it.
CacheFile::~CacheFile() = default;

std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path) {
  std::shared_ptr<CacheFile> c(new CacheFile(path));
  OpenResult r = OpenEnv(path);
  if (r.err && r.invalid) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Warnln("[CacheFile] remove invalid cache file error: {}", std::strerror(errno));
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      r = OpenEnv(path);
    }
  }
  if (r.err) {
    log::Warnln("[CacheFile] can't open cache file: {}", r.err.Message());
    return c;
  }
  c->env_ = std::move(r.env);
  return c;
}

bool CacheFile::HasDB() const {
  std::lock_guard lk(mu_);
  return env_ != nullptr;
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected.Load()) return std::nullopt;
  std::lock_guard lk(mu_);
  if (!env_) return std::nullopt;
  std::map<std::string, std::string> out;
  Txn txn;
  // From here on a failure gives an empty map, or the entries read so far, and not nullopt.
  if (txn.Begin(env_->env, false) != 0) return out;
  // LMDB closes a handle with the aborted transaction that opened it, so the bucket is opened anew
  // on every call.
  MDB_dbi dbi;
  if (mdb_dbi_open(txn.get(), kBucketSelected, 0, &dbi) != 0) return out;
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn.get(), dbi, &cur) != 0) return out;
  MDB_val k, v;
  while (mdb_cursor_get(cur, &k, &v, MDB_NEXT) == 0) out.emplace(View(k), View(v));
  mdb_cursor_close(cur);
  return out;
}

// The caller must hold mu_ and have checked env_. The bucket is created on first use; once a step
// fails the rest are skipped and Txn aborts, so nothing is half written.
Error CacheFile::Put(const char* bucket, std::string_view key, std::string_view value) {
  Txn txn;
  int rc = txn.Begin(env_->env, true);
  MDB_dbi dbi;
  if (rc == 0) rc = mdb_dbi_open(txn.get(), bucket, MDB_CREATE, &dbi);
  MDB_val k = Val(key), v = Val(value);
  if (rc == 0) rc = mdb_put(txn.get(), dbi, &k, &v, 0);
  if (rc == 0) rc = txn.Commit();
  if (rc == 0) return Error();
  Error err = MdbError(rc);
  log::Warnln("[CacheFile] write cache to {} failed: {}", path_, err.Message());
  return err;
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!StoreSelected.Load()) return;
  std::lock_guard lk(mu_);
  if (!env_) return;
  (void)Put(kBucketSelected, group, selected);  // logged by Put; nobody waits for it
}

Error CacheFile::PutFakeip(std::string_view key, std::string_view value) {
  std::lock_guard lk(mu_);
  if (!env_) return Error();
  return Put(kBucketFakeip, key, value);
}

Error CacheFile::DelFakeipPair(std::string_view ip, std::string_view host) {
  std::lock_guard lk(mu_);
  if (!env_) return Error();
  Txn txn;
  int rc = txn.Begin(env_->env, true);
  MDB_dbi dbi;
  if (rc == 0) rc = mdb_dbi_open(txn.get(), kBucketFakeip, MDB_CREATE, &dbi);
  if (rc == 0) {
    MDB_val k = Val(ip);
    int ip_rc = mdb_del(txn.get(), dbi, &k, nullptr);
    int host_rc = 0;
    // LMDB refuses zero-length keys, so an empty host would turn into an error.
    if (!host.empty()) {
      MDB_val h = Val(host);
      host_rc = mdb_del(txn.get(), dbi, &h, nullptr);
    }
    // A key that is already gone is no failure.
    if (ip_rc == MDB_NOTFOUND) ip_rc = 0;
    if (host_rc == MDB_NOTFOUND) host_rc = 0;
    // Both deletes share one transaction: a real error in either leaves both keys in place.
    rc = host_rc != 0 ? host_rc : ip_rc;
  }
  if (rc == 0) rc = txn.Commit();
  if (rc == 0) return Error();
  Error err = MdbError(rc);
  log::Warnln("[CacheFile] write cache to {} failed: {}", path_, err.Message());
  return err;
}

std::optional<std::string> CacheFile::GetFakeip(std::string_view key) {
  std::lock_guard lk(mu_);
  if (!env_) return std::nullopt;
  Txn txn;
  if (txn.Begin(env_->env, false) != 0) return std::nullopt;
  MDB_dbi dbi;
  if (mdb_dbi_open(txn.get(), kBucketFakeip, 0, &dbi) != 0) return std::nullopt;
  MDB_val k = Val(key), v;
  if (mdb_get(txn.get(), dbi, &k, &v) != 0) return std::nullopt;
  return std::string(View(v));  // copied before the transaction ends
}

Error CacheFile::FlushFakeIP() {
  std::lock_guard lk(mu_);
  if (!env_) return Error();
  Txn txn;
  int rc = txn.Begin(env_->env, true);
  MDB_dbi dbi;
  if (rc == 0) {
    int open_rc = mdb_dbi_open(txn.get(), kBucketFakeip, 0, &dbi);
    if (open_rc == MDB_NOTFOUND) return Error();  // no bucket: nothing to delete
    rc = open_rc;
  }
  // The last argument, 1, removes the database itself and not only its entries; the next Put
  // creates it again.
  if (rc == 0) rc = mdb_drop(txn.get(), dbi, 1);
  if (rc == 0) rc = txn.Commit();
  return rc == 0 ? Error() : MdbError(rc);
}

void CacheFile::Close() {
  std::lock_guard lk(mu_);
  // Commits ran with MDB_NOSYNC, so this is the one forced flush; the destructor alone does not do
  // it.
  if (env_ && env_->env != nullptr) (void)mdb_env_sync(env_->env, 1);  // best effort before closing
  env_.reset();
}

std::shared_ptr<CacheFile> Cache() {
  static const std::shared_ptr<CacheFile> cache = CacheFile::Open(constant::Path.Cache());
  return cache;
}

}  // namespace core::profile::cachefile
