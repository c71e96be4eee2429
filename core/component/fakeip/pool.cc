/*
 * Hands out fake addresses by host name and remembers each pairing in both directions. Lookup
 * first asks the store; on a miss, get moves the cursor, evicts the previous owner if needed and
 * writes address to host, then Lookup writes host to address. Pool::New computes the range, picks
 * the store and restores the saved cursor before anyone else holds the pool. The public methods
 * that touch the store or cursor take mu_, while get relies on its caller holding it.
 */
#include "core/component/fakeip/pool.h"

#include <cctype>

#include "core/common/cache/lru_cache.h"
#include "core/common/nnip/nnip.h"

namespace core::fakeip {

const Error ErrInvalidIPNet = Error::New("ipnet don't have valid ip");

namespace {

constexpr const char* kOffsetKey = "key-offset-fake-ip";
constexpr const char* kCycleKey = "key-cycle-fake-ip";

// Four bytes for IPv4, sixteen otherwise; GetByHost tells the families apart by that length.
std::string AddrBytes(const IPAddr& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const auto& b = ip.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), 16);
}

class memoryStore final : public store {
 public:
  explicit memoryStore(int size) : cacheIP(cache::WithSize(size)), cacheHost(cache::WithSize(size)) {}

  void CloneTo(store& other) override {
    if (auto* m = dynamic_cast<memoryStore*>(&other)) {
      cacheIP.CloneTo(m->cacheIP);
      cacheHost.CloneTo(m->cacheHost);
    }
  }
  void DelByIP(const IPAddr& ip) override {
    // The host must be read before the address entry goes, because that entry is the way to the
    // other half of the pairing.
    if (auto host = cacheHost.Get(ip)) cacheIP.Delete(*host);
    cacheHost.Delete(ip);
  }
  bool Exist(const IPAddr& ip) override { return cacheHost.Exist(ip); }
  Error FlushFakeIP() override {
    (void)cacheIP.Clear();  // always nil
    (void)cacheHost.Clear();
    return Error();
  }
  std::optional<IPAddr> GetByHost(const std::string& host) override {
    auto ip = cacheIP.Get(host);
    // Without this the two caches would age differently and evict different halves of a pairing.
    if (ip) (void)cacheHost.Get(*ip);  // both count as used
    return ip;
  }
  std::optional<std::string> GetByIP(const IPAddr& ip) override {
    auto host = cacheHost.Get(ip);
    if (host) (void)cacheIP.Get(*host);
    return host;
  }
  void PutByHost(const std::string& host, const IPAddr& ip) override { cacheIP.Set(host, ip); }
  void PutByIP(const IPAddr& ip, const std::string& host) override { cacheHost.Set(ip, host); }

 private:
  cache::LruCache<std::string, IPAddr> cacheIP;
  cache::LruCache<IPAddr, std::string> cacheHost;
};

// Keeps both directions in one key space: host text maps to address bytes and address bytes map to
// host text. The cursor and cycle flag are stored there too, under their own keys.
class cachefileStore final : public store {
 public:
  explicit cachefileStore(std::shared_ptr<profile::cachefile::CacheFile> c) : cache(std::move(c)) {}

  // Copies nothing, so CloneFrom on a pool backed by the cache file leaves the target as it was.
  void CloneTo(store&) override {}
  void DelByIP(const IPAddr& ip) override {
    const std::string key = AddrBytes(ip);
    std::string host = cache->GetFakeip(key).value_or("");
    (void)cache->DelFakeipPair(key, host);  // logged by the cache file
  }
  bool Exist(const IPAddr& ip) override { return GetByIP(ip).has_value(); }
  Error FlushFakeIP() override { return cache->FlushFakeIP(); }
  std::optional<IPAddr> GetByHost(const std::string& host) override {
    auto v = cache->GetFakeip(host);
    if (!v) return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(v->data());
    if (v->size() == 4) return IPAddr::FromBytes(p, 4);
    if (v->size() >= 16) return IPAddr::FromBytes(p, 16);
    return std::nullopt;
  }
  std::optional<std::string> GetByIP(const IPAddr& ip) override { return cache->GetFakeip(AddrBytes(ip)); }
  void PutByHost(const std::string& host, const IPAddr& ip) override {
    (void)cache->PutFakeip(host, AddrBytes(ip));  // logged by the cache file; the pool goes on
  }
  void PutByIP(const IPAddr& ip, const std::string& host) override {
    (void)cache->PutFakeip(AddrBytes(ip), host);  // logged by the cache file
  }

 private:
  std::shared_ptr<profile::cachefile::CacheFile> cache;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast matters: std::tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Unset (invalid) sorts before every valid address.
bool Less(const IPAddr& a, const IPAddr& b) {
  if (!a.IsValid()) return b.IsValid();
  if (!b.IsValid()) return false;
  return a < b;
}

}  // namespace

std::unique_ptr<store> NewMemoryStore(int size) { return std::make_unique<memoryStore>(size); }

std::unique_ptr<store> NewCachefileStore(std::shared_ptr<profile::cachefile::CacheFile> cache) {
  return std::make_unique<cachefileStore>(std::move(cache));
}

Result<std::shared_ptr<Pool>> Pool::New(Options opts) {
  const IPPrefix& ipnet = opts.IPNet;
  if (!ipnet.IsValid() || !ipnet.Addr().IsValid()) return ErrInvalidIPNet;
  const IPAddr network = ipnet.Masked().Addr();
  const IPAddr gateway = network.Next();
  const IPAddr first = gateway.Next().Next().Next();
  const IPAddr last = nnip::UnMasked(ipnet);
  if (!first.IsValid() || !Less(first, last)) return ErrInvalidIPNet;

  std::shared_ptr<Pool> p(new Pool());
  p->gateway_ = gateway;
  p->first_ = first;
  p->last_ = last;
  // One before first, because get advances the cursor before using it.
  p->offset_ = first.Prev();
  p->host_ = std::move(opts.Host);
  p->ipnet_ = ipnet;
  if (opts.Persistence) {
    auto c = opts.Cache ? opts.Cache : profile::cachefile::Cache();
    p->store_ = NewCachefileStore(std::move(c));
    p->cachefile_ = true;
  } else {
    p->store_ = NewMemoryStore(opts.Size);
  }
  // Needs the range, prefix and store set above.
  p->restoreState();
  return p;
}

// Runs without mu_: FlushFakeIP locks it, and std::mutex must not be locked twice by one thread.
void Pool::restoreState() {
  if (!cachefile_) return;
  // Only the key's presence counts; the address stored under it is ignored.
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto off = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
      return;
    }
    (void)FlushFakeIP();  // a failure leaves the old pairings; nothing better to do here
    return;
  }
  if (store_->Exist(first_)) (void)FlushFakeIP();  // pairings without a cursor: start over
}

IPAddr Pool::Lookup(std::string_view host_in) {
  std::lock_guard lk(mu_);
  const std::string host = Lower(host_in);
  if (auto ip = store_->GetByHost(host)) return *ip;
  IPAddr ip = get(host);
  store_->PutByHost(host, ip);
  return ip;
}

std::pair<std::string, bool> Pool::LookBack(const IPAddr& ip) {
  std::lock_guard lk(mu_);
  auto host = store_->GetByIP(ip);
  if (!host) return {"", false};
  return {std::move(*host), true};
}

bool Pool::Exist(const IPAddr& ip) {
  std::lock_guard lk(mu_);
  return store_->Exist(ip);
}

// Needs no lock, as host_ is set only in New. A null filter skips nothing.
bool Pool::ShouldSkipped(std::string_view host) const { return host_ && host_->Search(host) != nullptr; }

void Pool::CloneFrom(Pool& other) {
  // Locking the same mutex twice below would be undefined.
  if (&other == this) return;
  // Takes both locks without deadlock even if two pools clone from each other at once. The cursor
  // is not copied.
  std::scoped_lock lk(mu_, other.mu_);
  other.store_->CloneTo(*store_);
}

Error Pool::FlushFakeIP() {
  std::lock_guard lk(mu_);
  Error err = store_->FlushFakeIP();
  if (err) return err;
  cycle_ = false;
  offset_ = first_.Prev();
  return Error();
}

void Pool::StoreState() {
  std::lock_guard lk(mu_);
  if (!cachefile_) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

IPAddr Pool::get(const std::string& host) {
  offset_ = offset_.Next();
  // In a /29 the cursor goes .4, .5, .6; .7 is last, so it wraps to .4.
  if (!Less(offset_, last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // Must precede PutByIP, which would overwrite the old owner's name and leave its host entry
  // behind. The Exist check covers pairings present before any wrap, such as cloned ones.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

}  // namespace core::fakeip
