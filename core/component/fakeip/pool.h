// The fake-IP pool: one address of a configured network per host name, the
// pairing kept both ways, in memory (two LRU caches) or in the cache file
// (which also keeps the allocation cursor across restarts).
//
// Of the network, the network address, the gateway (+1), +2, +3 and the last
// address are never handed out. The cursor walks up from network+4; once it
// reaches the last address it wraps and sets the cycle flag, after which
// every allocation evicts the previous owner of the address it takes.
//
// One mutex per pool serialises Lookup, LookBack, Exist, StoreState and
// FlushFakeIP; any thread may call them. With the cache-file store each new
// allocation writes the file under that mutex (a commit without fsync).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "core/component/trie/domain_trie.h"

namespace core::fakeip {

extern const Error ErrInvalidIPNet;  // "ipnet don't have valid ip"

using HostFilter = std::shared_ptr<const trie::DomainTrie<std::monostate>>;

// Where the pairings live.
class store {
 public:
  virtual ~store() = default;
  // Copies this store's pairings into other when both keep them in memory.
  virtual void CloneTo(store& other) = 0;
  // Forgets the address and the host that held it.
  virtual void DelByIP(const IPAddr& ip) = 0;
  virtual bool Exist(const IPAddr& ip) = 0;
  virtual Error FlushFakeIP() = 0;
  virtual std::optional<IPAddr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const IPAddr& ip) = 0;
  virtual void PutByHost(const std::string& host, const IPAddr& ip) = 0;
  virtual void PutByIP(const IPAddr& ip, const std::string& host) = 0;
};

// Two LRU caches of `size` entries each, evicting on their own.
std::unique_ptr<store> NewMemoryStore(int size);
// The "fakeip" bucket of the cache file.
std::unique_ptr<store> NewCachefileStore(std::shared_ptr<profile::cachefile::CacheFile> cache);

class Pool {
 public:
  struct Options {
    IPPrefix IPNet;
    HostFilter Host;  // names that get no fake address; may be null
    int Size = 1000;  // of each memory cache
    bool Persistence = false;
    // With Persistence: the cache file to use; null means the process-wide one.
    std::shared_ptr<profile::cachefile::CacheFile> Cache;
  };
  // Restores the saved state (cache-file store) before it returns.
  static Result<std::shared_ptr<Pool>> New(Options opts);

  // The host's fake address (lower-cased host), handing out a new one when it
  // has none.
  IPAddr Lookup(std::string_view host);
  std::pair<std::string, bool> LookBack(const IPAddr& ip);
  bool Exist(const IPAddr& ip);
  // Forgets every pairing and restarts the cursor; on a store error nothing
  // else changes.
  Error FlushFakeIP();
  // Writes the cursor and the cycle flag (cache-file store only).
  void StoreState();

  IPAddr Gateway() const { return gateway_; }
  IPAddr Broadcast() const { return last_; }
  const IPPrefix& IPNet() const { return ipnet_; }
  bool ShouldSkipped(std::string_view host) const;
  void CloneFrom(Pool& other);

 private:
  Pool() = default;
  IPAddr get(const std::string& host);  // under mu_
  void restoreState();

  IPAddr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mu_;
  HostFilter host_;
  IPPrefix ipnet_;
  std::unique_ptr<store> store_;
  bool cachefile_ = false;
};

using PoolPtr = std::shared_ptr<Pool>;

}  // namespace core::fakeip
