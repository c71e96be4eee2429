// Browser ClientHello presets. A ClientHelloID names a preset (browser and
// version text); SpecFor turns it into a HelloSpec, the shape of the hello
// before per-connection values (GREASE, keys, random, session ID, server
// name, Chrome's extension order) are filled in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace core::tls::uclient {

// Weights of the randomized generator (probability that a feature is used).
struct Weights {
  double ALPN = 0.70;
  double TLS13 = 0.40;
  double CipherRemoval = 0.40;
  double SigEcdsaSha1 = 0.63;
  double SigEcdsaP521 = 0.59;
  double SigPssSha256 = 0.51;
  double SigPssSha384And512 = 0.90;
  double GroupX25519 = 0.71;
  double GroupP521 = 0.46;
  double Padding = 0.62;
  double StatusRequest = 0.74;
  double SCT = 0.46;
  double RenegotiationInfo = 0.75;
  double ExtendedMasterSecret = 0.77;
  double FirstKeyShareP256 = 0.25;
  double ALPS = 0.33;
};

// The project's weights: TLS 1.3 always, first key share never P-256.
Weights ProjectRandomizedWeights();

struct ClientHelloID {
  std::string Client;   // browser text, e.g. "Chrome"
  std::string Version;  // version text, e.g. "106"
  std::optional<std::array<uint8_t, 32>> Seed;  // randomized only
  std::optional<Weights> Weighting;              // randomized only
  std::string Str() const { return Client + "-" + Version; }
};

extern const ClientHelloID HelloChrome_106;
extern const ClientHelloID HelloFirefox_105;
extern const ClientHelloID HelloSafari_16_0;
extern const ClientHelloID HelloIOS_14;
extern const ClientHelloID HelloAndroid_11;
extern const ClientHelloID HelloEdge_85;
extern const ClientHelloID Hello360_7_5;
extern const ClientHelloID HelloQQ_11_1;
// The randomized preset with a seed drawn once per process and the project's
// weights; every call returns the same seed.
const ClientHelloID& HelloRandomized();

// Placeholder for a GREASE entry in a list; replaced per connection.
constexpr uint16_t kGreasePlaceholder = 0x0A0A;

enum class ExtSlot {
  kPlain,              // fixed body
  kGreaseFirst,        // empty body, first GREASE value
  kGreaseSecond,       // one 00 byte, second GREASE value
  kServerName,         // from the configured name; dropped when none is sent
  kSupportedGroups,    // from HelloSpec::Groups
  kKeyShare,           // from HelloSpec::KeyShares, fresh keys
  kSupportedVersions,  // from HelloSpec::Versions
  kPadding,            // BoringSSL rule at marshal time
};

struct ExtTemplate {
  ExtSlot Slot = ExtSlot::kPlain;
  uint16_t Type = 0;
  std::vector<uint8_t> Body;
};

enum class Shuffle { kNone, kChrome };

struct HelloSpec {
  uint16_t MaxVersion = 0x0304;
  std::vector<uint16_t> CipherSuites;  // may hold kGreasePlaceholder
  std::vector<uint16_t> Groups;        // may hold kGreasePlaceholder
  std::vector<uint16_t> KeyShares;     // may hold kGreasePlaceholder
  std::vector<uint16_t> Versions;      // may hold kGreasePlaceholder
  std::vector<ExtTemplate> Extensions;
  Shuffle ShuffleMode = Shuffle::kNone;
};

// The shape of a preset; unknown IDs fail. The android and 360 shapes
// offer TLS 1.2 only (MaxVersion 0303, no key shares or versions list).
Result<HelloSpec> SpecFor(const ClientHelloID& id);

// The randomized shape for a seed and weights (deterministic).
HelloSpec RandomizedSpec(const std::array<uint8_t, 32>& seed, const Weights& w);

}  // namespace core::tls::uclient
