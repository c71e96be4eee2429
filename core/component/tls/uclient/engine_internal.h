// Shared between the engine's files: alert codes and the parsed offer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/component/tls/uclient/engine.h"

namespace core::tls::uclient {

enum Alert : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMac = 20,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertUnsupportedCertificate = 43,
  kAlertIllegalParameter = 47,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertUserCanceled = 90,
  kAlertNoRenegotiation = 100,
  kAlertMissingExtension = 109,
  kAlertUnsupportedExtension = 110,
  kAlertCertificateRequired = 116,
};

enum HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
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
  bool TLS13 = false;  // supported_versions lists TLS 1.3
  bool TLS12 = true;   // TLS 1.2 is offered (always, unless supported_versions leaves it out)
  bool Has(uint16_t ext) const { return Hello.Find(ext) != nullptr; }
};

// What a TLS 1.2 handshake carries from message to message.
struct Engine::Tls12State {
  const SuiteInfo12* Suite = nullptr;
  std::array<uint8_t, 32> ServerRandom{};
  bool EMS = false;            // extended master secret negotiated
  bool EtM = false;            // encrypt-then-MAC negotiated (CBC suites)
  bool TicketExpected = false;
  bool StatusExpected = false;
  bool StatusSeen = false;
  uint16_t Group = 0;
  std::vector<uint8_t> ServerPoint;
  std::vector<uint8_t> Master;
  std::unique_ptr<RecordCipher12> PendingRead;  // installed at the server's ChangeCipherSpec
  ~Tls12State();
};

// A handshake message: type, 3-byte length, body.
std::vector<uint8_t> HandshakeMessage(uint8_t type, std::span<const uint8_t> body);

}  // namespace core::tls::uclient
