// SnifferDispatcher: decides per TCP connection whether to sniff, which
// sniffers run, and what a found name changes in the metadata. Built once per
// configuration and installed in the tunnel; immutable afterwards except for
// the failure counts of destinations that keep failing (skipped after the
// sixth failure for 600 seconds, so server-first protocols do not pay the
// one-second wait on every connection).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/cache/lru_cache.h"
#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/runtime.h"
#include "core/component/sniffer/sniff.h"
#include "core/component/trie/domain_set.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"

namespace core::sniffer {

// How long the first peek waits for a client that has sent nothing yet.
inline constexpr std::chrono::seconds kPeekTimeout{1};
inline constexpr int64_t kSkipListSize = 128;
inline constexpr int64_t kSkipListAge = 600;  // seconds
// A destination with more recorded failures than this is not sniffed.
inline constexpr uint8_t kMaxFailures = 5;

using DomainSetPtr = std::shared_ptr<const trie::DomainSet>;

class SnifferDispatcher {
 public:
  // The disabled dispatcher: what NewCloseSnifferDispatcher returns.
  SnifferDispatcher() = default;

  bool Enable() const { return enable_; }

  // Sniffs the client's first bytes when the metadata asks for it and writes
  // a found name into the metadata. Every peek marks conn as peeked. Only a
  // transport failure of the first peek closes conn.
  Task<void> TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata);

  // The recorded failure count of a destination text ("ip:port"); 0 when
  // none. Reading it makes the entry recent, as the skip check does.
  uint8_t FailureCount(const std::string& dst);

 private:
  friend std::pair<std::shared_ptr<SnifferDispatcher>, Error> NewSnifferDispatcher(
      const std::map<constant::sniffer::Type, SnifferConfig>&, DomainSetPtr, DomainSetPtr, bool, bool, TimeSourcePtr);

  Task<Result<std::string>> sniffDomain(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata,
                                        std::string dst);
  void cacheSniffFailed(const std::string& dst);
  static void replaceDomain(constant::Metadata& metadata, const std::string& host, bool overrideDest);

  bool enable_ = false;
  // In the order the configs were given; which of several qualifying
  // sniffers decides the override flag is not specified beyond that.
  std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers_;
  DomainSetPtr forceDomain_;
  DomainSetPtr skipSNI_;
  std::unique_ptr<cache::LruCache<std::string, uint8_t>> skipList_;
  // Makes a failure count's read-modify-write one step.
  std::shared_mutex rwMux_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};

// An enabled dispatcher with one sniffer per config. When a kind has no
// sniffer it logs "Sniffer name[<kind>] is error" and returns a disabled
// dispatcher with ErrNoSniffer. Null sets are empty sets; clock (null: the
// system clock) ages the failure counts.
std::pair<std::shared_ptr<SnifferDispatcher>, Error> NewSnifferDispatcher(
    const std::map<constant::sniffer::Type, SnifferConfig>& snifferConfig, DomainSetPtr forceDomain,
    DomainSetPtr skipSNI, bool forceDnsMapping, bool parsePureIp, TimeSourcePtr clock = nullptr);

std::shared_ptr<SnifferDispatcher> NewCloseSnifferDispatcher();

}  // namespace core::sniffer
