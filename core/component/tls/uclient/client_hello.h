// The ClientHello message as the engine builds, edits and sends it: an
// ordered list of extensions with raw bodies, plus the raw handshake message
// (4-byte header included) that goes on the wire. Marshal() rebuilds Raw from
// the fields and computes the padding extension's body; ParseClientHello()
// reads a raw message back into the same fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace core::tls::uclient {

// Extension code points the engine knows.
enum ExtensionType : uint16_t {
  kExtServerName = 0x0000,
  kExtStatusRequest = 0x0005,
  kExtSupportedGroups = 0x000A,
  kExtECPointFormats = 0x000B,
  kExtSignatureAlgorithms = 0x000D,
  kExtALPN = 0x0010,
  kExtSCT = 0x0012,
  kExtPadding = 0x0015,
  kExtExtendedMasterSecret = 0x0017,
  kExtCompressCertificate = 0x001B,
  kExtRecordSizeLimit = 0x001C,
  kExtDelegatedCredentials = 0x0022,
  kExtSessionTicket = 0x0023,
  kExtPreSharedKey = 0x0029,
  kExtEarlyData = 0x002A,
  kExtSupportedVersions = 0x002B,
  kExtCookie = 0x002C,
  kExtPSKModes = 0x002D,
  kExtKeyShare = 0x0033,
  kExtNPN = 0x3374,
  kExtALPS = 0x4469,
  kExtChannelIDOld = 0x754F,
  kExtRenegotiationInfo = 0xFF01,
};

enum Group : uint16_t {
  kX25519 = 0x001D,
  kSecp256r1 = 0x0017,
  kSecp384r1 = 0x0018,
  kSecp521r1 = 0x0019,
};

constexpr uint16_t kVersionTLS12 = 0x0303;
constexpr uint16_t kVersionTLS13 = 0x0304;

// GREASE values: both bytes equal, low nibble A.
inline bool IsGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

struct Extension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;  // the body without type and length
};

struct ClientHelloMsg {
  // The handshake message as sent and hashed (type, 3-byte length, body).
  // Callers may edit it in place between BuildHandshakeState and the
  // handshake; the engine then sends and hashes the edited bytes.
  std::vector<uint8_t> Raw;

  uint16_t Vers = kVersionTLS12;
  std::array<uint8_t, 32> Random{};
  std::vector<uint8_t> SessionId;
  std::vector<uint16_t> CipherSuites;
  std::vector<uint8_t> CompressionMethods{0};
  // Wire order. A padding extension's body is computed by Marshal().
  std::vector<Extension> Extensions;

  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
  // Replaces the body of an existing extension or appends a new one before
  // the trailing GREASE and padding extensions.
  void SetExtension(uint16_t type, std::vector<uint8_t> data);
  void RemoveExtension(uint16_t type);

  // Rebuilds Raw from the fields (and the padding body, BoringSSL rule).
  void Marshal();
};

// Parses a raw ClientHello handshake message (header included). Rejects
// trailing bytes and duplicate extensions.
Result<ClientHelloMsg> ParseClientHello(std::span<const uint8_t> raw);

// Extension body helpers.
std::vector<uint8_t> ServerNameBody(const std::string& host);
std::vector<uint8_t> ALPNBody(const std::vector<std::string>& protos);
std::vector<uint8_t> U16ListBody(const std::vector<uint16_t>& values, int length_width);
std::vector<uint8_t> U8ListBody(const std::vector<uint8_t>& values);
// Decoders for the extension bodies the engine reads back; nullopt when
// malformed.
std::optional<std::vector<std::string>> ParseALPNBody(std::span<const uint8_t> body);
std::optional<std::vector<uint16_t>> ParseU16ListBody(std::span<const uint8_t> body, int length_width);

// The host name as sent in server_name: trailing dots removed; empty when
// the name must not be sent (empty or an IP literal, bracketed or zoned).
std::string ServerNameToSend(std::string_view name);

}  // namespace core::tls::uclient
