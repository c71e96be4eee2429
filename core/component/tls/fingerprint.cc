/*
 * Maps fingerprint names to ClientHello presets and keeps two pieces of process-wide state: the
 * preset rolled for "random" and the default name. GetFingerprint goes through Rolled, which runs
 * RollFingerprint once, and then searches the table with Lookup. The default name is stored and
 * read back separately; GetFingerprint does not consult it.
 */
#include "core/component/tls/fingerprint.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "core/log/log.h"

namespace core::tls {

namespace {

struct Entry {
  std::string_view name;
  const UClientHelloID* id;
};

// Filled at first use, read-only afterwards.
const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = {
      {"chrome", &uclient::HelloChrome_106}, {"firefox", &uclient::HelloFirefox_105},
      {"safari", &uclient::HelloSafari_16_0}, {"ios", &uclient::HelloIOS_14},
      {"android", &uclient::HelloAndroid_11}, {"edge", &uclient::HelloEdge_85},
      {"360", &uclient::Hello360_7_5},       {"qq", &uclient::HelloQQ_11_1},
      {"randomized", &uclient::HelloRandomized()},
  };
  return table;
}

const UClientHelloID* Lookup(std::string_view name) {
  for (const auto& e : Table()) {
    if (e.name == name) return e.id;
  }
  return nullptr;
}

std::once_flag rolled_once;
// Written only inside call_once, whose synchronisation lets Rolled read this plain pointer without
// an atomic.
const UClientHelloID* rolled = nullptr;

const UClientHelloID* Rolled() {
  // call_once: several tasks asking at the same moment all wait for the one
  // choice and see it.
  std::call_once(rolled_once, [] { rolled = RollFingerprint(); });
  return rolled;
}

// Holds a string object from the start, and each store puts in a new one, so readers dereference
// without a null check.
std::atomic<std::shared_ptr<const std::string>> default_fingerprint{std::make_shared<const std::string>()};

}  // namespace

const UClientHelloID* RollFingerprint() {
  static constexpr std::pair<std::string_view, int> kWeights[] = {
      {"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
  // One generator per thread, because mt19937 has no locking of its own.
  thread_local std::mt19937 rng{std::random_device{}()};
  int pick = std::uniform_int_distribution<int>(0, 11)(rng);
  std::string_view name = kWeights[0].first;
  // Each miss subtracts its weight, so the ranges are 0-5, 6-8, 9-10 and 11: pick 7 misses chrome,
  // becomes 1 and lands on safari. The weights must add up to 12, the size of the draw's range.
  for (const auto& [n, w] : kWeights) {
    if (pick < w) {
      name = n;
      break;
    }
    pick -= w;
  }
  log::Debugln("initial random HelloID:{}", name);
  return Lookup(name);
}

const UClientHelloID* GetFingerprint(std::string_view name) {
  if (name == "none") return nullptr;
  const UClientHelloID* random = Rolled();
  if (name == "random") {
    log::Debugln("use initial random HelloID:{}", random->Client);
    return random;
  }
  if (const UClientHelloID* id = Lookup(name)) {
    log::Debugln("use specified fingerprint:{}", id->Client);
    return id;
  }
  log::Warnln("wrong ClientFingerprint:{}", name);
  return nullptr;
}

std::string DefaultClientFingerprint() { return *default_fingerprint.load(); }

void SetDefaultClientFingerprint(std::string name) {
  default_fingerprint.store(std::make_shared<const std::string>(std::move(name)));
}

void SetGlobalClientFingerprint(std::string_view name) {
  if (name.empty()) return;
  SetDefaultClientFingerprint(std::string(name));
  log::Debugln("GlobalClientFingerprint: {}", name);
}

uclient::Config UClientConfig(const Config& config) {
  uclient::Config u;
  u.ServerName = config.ServerName;
  u.InsecureSkipVerify = config.InsecureSkipVerify;
  // The aliasing constructor points at the pool's store but shares ownership of the pool, which
  // therefore lives as long as u.RootCAs.
  if (config.RootCAs) u.RootCAs = std::shared_ptr<X509_STORE>(config.RootCAs, config.RootCAs->Store());
  if (config.VerifyPeerCertificate) {
    u.VerifyPeerCertificate = [verify = config.VerifyPeerCertificate](const std::vector<std::vector<uint8_t>>& raw,
                                                                       const uclient::CertChain&) { return verify(raw); };
  }
  return u;
}

}  // namespace core::tls
