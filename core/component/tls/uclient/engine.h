// A TLS 1.3 and 1.2 client engine that sends a browser preset's ClientHello.
// It does no I/O: the owner feeds it the bytes read from the network, sends
// what it puts in Output(), and reads and writes application data through it.
//
// The server's ServerHello decides the version (ConnState().Version). TLS
// 1.2 takes ECDHE (x25519, P-256, P-384, P-521) signed with RSA or ECDSA, or
// RSA key exchange, with AES-GCM, ChaCha20-Poly1305 or AES-CBC suites; a
// suite a preset lists only for its shape fails the handshake. When the
// hello offered TLS 1.3, a 1.2 answer carrying the downgrade marker is
// refused. Renegotiation is refused; session tickets are dropped.
//
// Life of a connection:
//   Engine e(config, HelloChrome_106);
//   e.BuildHandshakeState();       // optional: edit e.State().Hello first
//   e.Start();                     // queues the ClientHello
//   loop: send e.Output(), ConsumeOutput; read socket into InputSpace/
//         CommitInput (or Feed); Process(); until HandshakeComplete().
//   Then Write() queues records, Process() decrypts one record at a time
//   into Input(), ConsumeInput() hands bytes out.
//
// Failures are sticky: after an error every call returns it again, and a
// fatal alert has been queued in Output() for the owner to send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "core/common/error.h"
#include "core/component/tls/uclient/certs.h"
#include "core/component/tls/uclient/handshake_state.h"
#include "core/component/tls/uclient/presets.h"
#include "core/component/tls/uclient/record.h"

namespace core::tls::uclient {

struct Config {
  // Sent in server_name (unless empty or an IP literal) and verified
  // against the certificate.
  std::string ServerName;
  // Trusted roots; null means the system's roots. Shared with the
  // connection, so a pool replaced elsewhere (a configuration reload) stays
  // valid until the handshake is done with it; a pool object that holds the
  // store passes itself as owner through the aliasing constructor.
  std::shared_ptr<X509_STORE> RootCAs;
  // Turns the standard chain and name verification off. The signature in
  // CertificateVerify is still checked against the leaf's key.
  bool InsecureSkipVerify = false;
  // Called after standard verification (or instead of it when
  // InsecureSkipVerify is set) with the chain as received, leaf first; a
  // non-nil error fails the handshake with a bad_certificate alert.
  std::function<Error(const std::vector<std::vector<uint8_t>>& raw, const CertChain& chain)> VerifyPeerCertificate;
  // Tickets are never used; NewSessionTicket messages are read and dropped.
  bool SessionTicketsDisabled = true;
};

struct ConnectionState {
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  bool HandshakeComplete = false;
  std::string NegotiatedProtocol;
  bool ALPS = false;
  std::string ServerName;
};

// The error of a TLS 1.2 ServerHello that carries the TLS 1.3 downgrade
// marker while the client offered TLS 1.3.
extern const Error ErrDowngradeDetected;

struct ServerHelloMsg;

class Engine {
 public:
  Engine(Config config, ClientHelloID id);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Builds the ClientHello and key shares on the first call; later calls
  // marshal the (possibly edited) State().Hello fields again, padding
  // included. Raw bytes edited in place survive only until the next call.
  Error BuildHandshakeState();
  HandshakeState& State() { return *state_; }
  const ClientHelloID& HelloID() const { return id_; }

  // Queues the ClientHello exactly as State().Hello.Raw holds it (building
  // the state first when needed). Everything the handshake later checks
  // against "what was offered" is read from those bytes.
  Error Start();

  std::span<uint8_t> InputSpace(size_t min) { return rec_.InputSpace(min); }
  void CommitInput(size_t n) { rec_.CommitInput(n); }
  void Feed(std::span<const uint8_t> bytes) { rec_.Feed(bytes); }

  // Works through the input: during the handshake as far as it goes; after
  // it, decrypts records only while Input() is empty, so undecrypted bytes
  // stay in RawInput().
  Error Process();

  std::span<const uint8_t> Output() const { return rec_.Output(); }
  void ConsumeOutput(size_t n) { rec_.ConsumeOutput(n); }
  // Moves all of Output() into `into`; see RecordLayer::TakeOutput.
  void TakeOutput(std::vector<uint8_t>& into) { rec_.TakeOutput(into); }

  // Application data. Write fails before the handshake is complete.
  Error Write(std::span<const uint8_t> data);
  std::span<const uint8_t> Input() const { return rec_.Plain(); }
  void ConsumeInput(size_t n) { rec_.ConsumePlain(n); }
  // Copies from Input(); returns the count.
  size_t Read(std::span<uint8_t> out);
  std::span<const uint8_t> RawInput() const { return rec_.RawPending(); }
  void ConsumeRawInput(size_t n) { rec_.ConsumeRaw(n); }

  // Queues a close_notify alert; later writes fail.
  Error CloseNotify();
  bool PeerClosed() const { return peer_closed_; }
  bool HandshakeComplete() const { return phase_ == Phase::kConnected; }
  Error Err() const { return err_; }

  ConnectionState ConnState() const;
  const CertChain& PeerCertificates() const { return peer_chain_; }

 private:
  enum class Phase {
    kIdle, kWaitServerHello, kWaitEncryptedExtensions, kWaitCertOrRequest, kWaitCert, kWaitCertVerify,
    kWaitFinished, kConnected,
    // TLS 1.2
    kWait12Certificate, kWait12KeyExchange, kWait12HelloDone, kWait12ChangeCipherSpec, kWait12Finished,
  };
  struct Offer;  // what the sent ClientHello offered, parsed from its bytes
  struct Tls12State;

  Error Fail(uint8_t alert, Error err);
  Error HandleRecord(uint8_t type, std::span<uint8_t> payload);
  Error HandleHandshakeMessage(std::span<const uint8_t> msg);
  Error HandleServerHello(std::span<const uint8_t> msg);
  Error HandleHelloRetryRequest(std::span<const uint8_t> msg, uint16_t suite, uint16_t group,
                                std::span<const uint8_t> cookie);
  Error HandleEncryptedExtensions(std::span<const uint8_t> msg);
  // The server's ALPN extension (both versions): exactly one protocol, one we offered.
  Error AcceptALPN(std::span<const uint8_t> body, const Error& malformed);
  Error HandleCertificateRequest(std::span<const uint8_t> msg);
  Error HandleCertificate(std::span<const uint8_t> msg, bool compressed);
  Error HandleCertificateVerify(std::span<const uint8_t> msg);
  Error HandleFinished(std::span<const uint8_t> msg);
  Error HandlePostHandshake(std::span<const uint8_t> msg);
  // TLS 1.2 (engine_tls12.cc).
  // Continues HandleServerHello when the server chose TLS 1.2; sh views msg.
  Error HandleServerHello12(std::span<const uint8_t> msg, const ServerHelloMsg& sh);
  Error HandleHandshake12(std::span<const uint8_t> msg);
  Error HandleServerKeyExchange12(std::span<const uint8_t> msg);
  Error HandleServerHelloDone12(std::span<const uint8_t> msg);
  Error HandleChangeCipherSpec12(std::span<const uint8_t> payload);
  Error HandleFinished12(std::span<const uint8_t> msg);
  Error HandlePostHandshake12(std::span<const uint8_t> msg);
  Error SendHandshake(std::span<const uint8_t> msg);
  void SendDummyCCS();
  Error ReadOffer();

  Config config_;
  ClientHelloID id_;
  std::unique_ptr<HandshakeState> state_;
  bool built_ = false;
  std::unique_ptr<Offer> offer_;
  RecordLayer rec_;
  Transcript transcript_;
  Phase phase_ = Phase::kIdle;
  Error err_;
  bool peer_closed_ = false;
  bool close_sent_ = false;
  bool sent_ccs_ = false;
  bool retried_ = false;
  uint16_t retry_suite_ = 0;
  uint16_t retry_group_ = 0;
  const SuiteInfo* suite_ = nullptr;
  std::vector<uint8_t> hs_buf_;
  std::vector<uint8_t> handshake_secret_;
  std::vector<uint8_t> client_hs_secret_, server_hs_secret_;
  std::vector<uint8_t> cert_request_context_;
  bool cert_requested_ = false;
  CertChain peer_chain_;
  std::string alpn_;
  bool alps_ = false;
  std::unique_ptr<Tls12State> t12_;  // set once the server chose TLS 1.2
  int warning_alerts_ = 0;
};

}  // namespace core::tls::uclient
