// Shared between the engine's files: alert codes and the parsed offer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/component/tls/uclient/engine.h"

namespace core::tls::uclient {

enum Alert : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMac = 20,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertIllegalParameter = 47,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertUserCanceled = 90,
  kAlertMissingExtension = 109,
  kAlertUnsupportedExtension = 110,
};

enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
};

struct Engine::Offer {
  ClientHelloMsg Hello;                 // parsed from the bytes sent
  std::vector<uint16_t> Groups;         // supported_groups without GREASE
  std::vector<uint16_t> ShareGroups;    // key_share groups without GREASE
  std::vector<uint16_t> SigAlgs;
  std::vector<std::string> ALPN;
  std::vector<std::string> ALPS;
  std::vector<uint16_t> CertCompression;
  bool Has(uint16_t ext) const { return Hello.Find(ext) != nullptr; }
};

}  // namespace core::tls::uclient
