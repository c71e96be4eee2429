/*
 * Drives one client connection as a state machine over in-memory buffers. Process pulls records
 * from rec_, HandleRecord sorts them by type and reassembles handshake messages in hs_buf_, and
 * HandleHandshakeMessage lets phase_ pick the handler that may take the message. Start has to come
 * first: it fixes offer_ from the hello's raw bytes, and the handlers judge the server's choices
 * against that. err_ keeps the first failure, which Process and Write return from then on.
 */
#include "core/component/tls/uclient/engine.h"

#include <algorithm>
#include <cstring>

#include "core/component/tls/uclient/engine_internal.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

const Error ErrDowngradeDetected = Error::New("tls: TLS 1.2 server hello carries the TLS 1.3 downgrade marker");

namespace {
// Handshake messages larger than this are refused before they are buffered.
constexpr size_t kMaxHandshakeMessage = kMaxCertificateMessage + 4;

// Codes without a text keep their number, so 100 becomes "alert(100)".
std::string AlertText(uint8_t desc) {
  switch (desc) {
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "alert(" + std::to_string(desc) + ")";
  }
}
}  // namespace

Engine::Engine(Config config, ClientHelloID id)
    : config_(std::move(config)), id_(std::move(id)), state_(std::make_unique<HandshakeState>()) {}

Engine::~Engine() = default;

// The first error wins: a later call returns the stored one and queues nothing. close_sent_ is
// shared with CloseNotify, so once a close_notify is queued no fatal alert follows it.
Error Engine::Fail(uint8_t alert, Error err) {
  if (err_) return err_;
  err_ = err;
  if (!close_sent_) {
    close_sent_ = true;
    uint8_t a[2] = {2, alert};
    (void)rec_.Write(kAlert, a);  // best effort: the engine fails with err_ either way
  }
  return err_;
}

// Errors here are returned without Fail, so err_ stays clear, no alert is queued and the caller
// may try again.
Error Engine::BuildHandshakeState() {
  if (err_) return err_;
  if (phase_ != Phase::kIdle) return Error::New("tls: handshake already started");
  if (built_) {
    state_->Hello.Marshal();
    return {};
  }
  auto spec = SpecFor(id_);
  if (!spec) return spec.error();
  auto st = NewHandshakeState(*spec, config_.ServerName);
  if (!st) return st.error();
  *state_ = std::move(*st);
  // Set last, so that a failed build is started afresh by the next call.
  built_ = true;
  return {};
}

// Parses Raw rather than the hello's fields, because the owner may have edited the bytes in place.
// Like the build step it reports errors without Fail, as nothing has been sent yet.
Error Engine::ReadOffer() {
  auto parsed = ParseClientHello(state_->Hello.Raw);
  if (!parsed) return parsed.error();
  offer_ = std::make_unique<Offer>();
  Offer& o = *offer_;
  o.Hello = std::move(*parsed);
  auto strip = [](std::vector<uint16_t> v) {
    // GREASE values are placeholders that no server may pick. With them gone from Groups, a
    // HelloRetryRequest naming one is refused as an unsupported group.
    std::erase_if(v, [](uint16_t x) { return IsGrease(x); });
    return v;
  };
  static const Error kBadOffer = Error::New("tls: the ClientHello to send is malformed");
  if (const Extension* e = o.Hello.Find(kExtSupportedGroups)) {
    // The second argument is the width in bytes of the list's length prefix: 2 here, 1 for
    // supported_versions and compress_certificate.
    auto v = ParseU16ListBody(e->Data, 2);
    if (!v) return kBadOffer;
    o.Groups = strip(*v);
  }
  if (const Extension* e = o.Hello.Find(kExtSignatureAlgorithms)) {
    auto v = ParseU16ListBody(e->Data, 2);
    if (!v) return kBadOffer;
    o.SigAlgs = *v;
  }
  if (const Extension* e = o.Hello.Find(kExtALPN)) {
    auto v = ParseALPNBody(e->Data);
    if (!v) return kBadOffer;
    o.ALPN = *v;
  }
  if (const Extension* e = o.Hello.Find(kExtALPS)) {
    auto v = ParseALPNBody(e->Data);
    if (!v) return kBadOffer;
    o.ALPS = *v;
  }
  if (const Extension* e = o.Hello.Find(kExtCompressCertificate)) {
    auto v = ParseU16ListBody(e->Data, 1);
    if (!v) return kBadOffer;
    o.CertCompression = *v;
  }
  const Extension* ks = o.Hello.Find(kExtKeyShare);
  const Extension* sv = o.Hello.Find(kExtSupportedVersions);
  bool tls13 = false;
  // Without this extension tls13 stays false and TLS12 keeps its default of true. A list holding
  // just 0x0304 gives TLS13 true and TLS12 false.
  if (sv) {
    auto v = ParseU16ListBody(sv->Data, 1);
    if (!v) return kBadOffer;
    tls13 = std::find(v->begin(), v->end(), kVersionTLS13) != v->end();
  }
  o.TLS13 = tls13;
  if (sv) {
    // The same bytes parsed a few lines above, so v holds a value here.
    auto v = ParseU16ListBody(sv->Data, 1);
    o.TLS12 = std::find(v->begin(), v->end(), kVersionTLS12) != v->end();
  }
  if (!tls13) {
    // A TLS 1.2-only hello (android, 360) has no key share to check.
    if (!o.TLS12) return Error::New("tls: the ClientHello offers neither TLS 1.3 nor TLS 1.2");
    return {};
  }
  if (!ks) return Error::New("tls: the ClientHello offers TLS 1.3 without a key share");
  // The body is a 2-byte list length, then entries of a 2-byte group and a key with its own 2-byte
  // length.
  ByteReader r(ks->Data), list;
  if (!r.Prefixed(2, list) || !r.Empty()) return kBadOffer;
  while (!list.Empty()) {
    uint16_t g = 0;
    ByteReader key;
    if (!list.U16(g) || !list.Prefixed(2, key)) return kBadOffer;
    // Has to come before the key lookup: a GREASE share is filler with no private key behind it
    // and would fail the check below.
    if (IsGrease(g)) continue;
    const KeyShareKey* k = state_->FindKey(g);
    // A share we hold no private key for could never complete a handshake.
    if (!k || !std::equal(k->Public.begin(), k->Public.end(), key.Rest().begin(), key.Rest().end()))
      return Error::New("tls: the ClientHello carries a key share without its private key");
    o.ShareGroups.push_back(g);
  }
  // Reached when the list is empty or holds nothing but GREASE entries.
  if (o.ShareGroups.empty()) return Error::New("tls: the ClientHello has no key share");
  return {};
}

// A failure while building the hello or reading the offer leaves phase_ at kIdle and the
// transcript untouched, so Start can be called again once the hello is corrected.
Error Engine::Start() {
  if (err_) return err_;
  if (phase_ != Phase::kIdle) return Error::New("tls: handshake already started");
  if (!built_) {
    if (Error e = BuildHandshakeState()) return e;
  }
  if (Error e = ReadOffer()) return e;
  // The transcript takes the handshake message alone, without record headers. It must be the very
  // bytes that are sent, or the secrets derived from the hash would differ from the server's.
  transcript_.Add(state_->Hello.Raw);
  if (Error e = rec_.Write(kHandshake, state_->Hello.Raw)) return e;
  phase_ = Phase::kWaitServerHello;
  return {};
}

// Hashes and queues in one step, so the transcript follows the order of sending. Callers that need
// the hash without this message must take the sum first.
Error Engine::SendHandshake(std::span<const uint8_t> msg) {
  transcript_.Add(msg);
  return rec_.Write(kHandshake, msg);
}

// Called before the second ClientHello after a HelloRetryRequest and again from HandleFinished.
// sent_ccs_ turns the second call into a no-op.
void Engine::SendDummyCCS() {
  // Middlebox compatibility: one ChangeCipherSpec before the second flight.
  if (sent_ccs_) return;
  sent_ccs_ = true;
  const uint8_t ccs[1] = {1};
  (void)rec_.Write(kChangeCipherSpec, ccs);  // sent in the clear: it cannot fail
}

// Returning without an error means that more input is needed, that plaintext is waiting, or that
// the peer has closed. The owner tells these apart through Input() and PeerClosed().
Error Engine::Process() {
  if (err_) return err_;
  if (phase_ == Phase::kIdle) return Error::New("tls: handshake not started");
  while (!peer_closed_) {
    // Stops after one record with data, so plaintext does not pile up. Records that yield none,
    // such as a session ticket, let the loop go on.
    if (phase_ == Phase::kConnected && !rec_.Plain().empty()) break;
    uint8_t alert = kAlertInternalError;
    auto next = rec_.Next(alert);
    if (!next) return Fail(alert, next.error());
    // No complete record is buffered yet; the owner feeds more bytes and calls again.
    if (!next->has_value()) break;
    RecordLayer::Record r = **next;
    if (Error e = HandleRecord(r.Type, r.Payload)) return e;
  }
  return {};
}

Error Engine::HandleRecord(uint8_t type, std::span<uint8_t> payload) {
  switch (type) {
    case kChangeCipherSpec:
      // In TLS 1.2 this record marks the server's switch to the new keys. In TLS 1.3, and before
      // the ServerHello, it changes nothing.
      if (t12_) return HandleChangeCipherSpec12(payload);
      // Dropped while the handshake runs; anything else is a protocol error.
      if (phase_ == Phase::kConnected || payload.size() != 1 || payload[0] != 1)
        return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected ChangeCipherSpec"));
      return {};
    case kAlert: {
      if (payload.size() != 2) return Fail(kAlertDecodeError, Error::New("tls: malformed alert"));
      if (payload[1] == kAlertCloseNotify) {
        peer_closed_ = true;
        // Before the handshake is done a close is a failure, stored directly in err_ so that no
        // alert answers it. Afterwards it is a normal end: the loop in Process stops, and Write
        // still works until our own close_notify.
        if (phase_ != Phase::kConnected) {
          err_ = ErrEOF;
          return err_;
        }
        return {};
      }
      if (payload[1] == kAlertUserCanceled) return {};
      // TLS 1.2 servers send warnings (unrecognized_name, no_renegotiation)
      // that do not end the connection; TLS 1.3 has none. Before the
      // ServerHello the version is not known yet. A flood of them is not
      // taken.
      constexpr uint8_t kLevelWarning = 1;
      constexpr int kMaxWarningAlerts = 5;
      // The counter is not reset during the connection: five warnings pass, and the sixth fails
      // it.
      if (payload[0] == kLevelWarning && (t12_ || phase_ == Phase::kWaitServerHello)) {
        if (++warning_alerts_ > kMaxWarningAlerts)
          return Fail(kAlertUnexpectedMessage, Error::New("tls: too many warning alerts"));
        return {};
      }
      err_ = Error::New("remote error: tls: " + AlertText(payload[1]));
      close_sent_ = true;  // no alert in answer to a fatal alert
      return err_;
    }
    case kHandshake: {
      if (payload.empty()) return Fail(kAlertUnexpectedMessage, Error::New("tls: empty handshake record"));
      // One message may span several records and one record may hold several messages, so bytes
      // gather here until a whole message is present.
      hs_buf_.insert(hs_buf_.end(), payload.begin(), payload.end());
      while (hs_buf_.size() >= 4) {
        // A 24-bit big-endian length without the 4-byte header: 02 00 00 7a gives 122, so 126
        // bytes must be buffered. The limit is checked before waiting for the body, so an
        // oversized message is refused from its header alone.
        size_t len = size_t{hs_buf_[1]} << 16 | size_t{hs_buf_[2]} << 8 | hs_buf_[3];
        if (len + 4 > kMaxHandshakeMessage)
          return Fail(kAlertIllegalParameter, Error::New("tls: handshake message too large"));
        if (hs_buf_.size() < len + 4) break;
        // Handlers may change keys; a message must then not straddle the change.
        std::vector<uint8_t> msg(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(len + 4));
        // Erased before the handler runs, so that hs_buf_ then holds just the bytes after this
        // message. Handlers that change keys rely on this when they require it to be empty.
        hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(len + 4));
        if (Error e = HandleHandshakeMessage(msg)) return e;
      }
      return {};
    }
    case kApplicationData:
      if (phase_ != Phase::kConnected)
        return Fail(kAlertUnexpectedMessage, Error::New("tls: application data before the handshake completed"));
      // Leftover bytes here are the start of a handshake message whose rest has not come; TLS
      // allows no other record type in between.
      if (!hs_buf_.empty())
        return Fail(kAlertUnexpectedMessage, Error::New("tls: handshake message interleaved with application data"));
      if (!payload.empty()) rec_.HoldPlain(payload);
      return {};
  }
  return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected record"));
}

// HandleRecord passes a whole message, header included, so msg has at least 4 bytes and handlers
// may skip the header with subspan(4).
Error Engine::HandleHandshakeMessage(std::span<const uint8_t> msg) {
  uint8_t type = msg[0];
  auto unexpected = [&] {
    return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected handshake message of type " +
                                                    std::to_string(type)));
  };
  switch (phase_) {
    case Phase::kWaitServerHello:
      return type == kServerHello ? HandleServerHello(msg) : unexpected();
    case Phase::kWaitEncryptedExtensions:
      return type == kEncryptedExtensions ? HandleEncryptedExtensions(msg) : unexpected();
    case Phase::kWaitCertOrRequest:
      if (type == kCertificateRequest) return HandleCertificateRequest(msg);
      // CertificateRequest is optional, so a certificate may come right away. Handling a request
      // moves on to kWaitCert, where a second one is unexpected.
      [[fallthrough]];
    case Phase::kWaitCert:
      if (type == kCertificate) return HandleCertificate(msg, false);
      if (type == kCompressedCertificate) return HandleCertificate(msg, true);
      return unexpected();
    case Phase::kWaitCertVerify:
      return type == kCertificateVerify ? HandleCertificateVerify(msg) : unexpected();
    case Phase::kWaitFinished:
      return type == kFinished ? HandleFinished(msg) : unexpected();
    case Phase::kConnected:
      return t12_ ? HandlePostHandshake12(msg) : HandlePostHandshake(msg);
    case Phase::kWait12Certificate:
    case Phase::kWait12KeyExchange:
    case Phase::kWait12HelloDone:
    case Phase::kWait12ChangeCipherSpec:
    case Phase::kWait12Finished:
      return HandleHandshake12(msg);
    // Process returns before reading anything in this phase, so no message arrives here.
    case Phase::kIdle:
      break;
  }
  return unexpected();
}

Error Engine::Write(std::span<const uint8_t> data) {
  if (err_) return err_;
  if (phase_ != Phase::kConnected) return Error::New("tls: handshake not complete");
  if (close_sent_) return Error::New("tls: use of closed connection");
  // Empty data queues no record and counts as success.
  if (data.empty()) return {};
  return rec_.Write(kApplicationData, data);
}

// Returns 0 when no plaintext is held, which does not by itself mean the end of the stream. Once
// the held bytes are used up, Process has to run again to decrypt the next record.
size_t Engine::Read(std::span<uint8_t> out) {
  auto in = rec_.Plain();
  size_t n = std::min(in.size(), out.size());
  if (n) std::memcpy(out.data(), in.data(), n);
  rec_.ConsumePlain(n);
  return n;
}

// Closes our sending side alone; Process and Read go on working. After Fail has queued its alert
// this does nothing.
Error Engine::CloseNotify() {
  if (close_sent_) return {};
  close_sent_ = true;
  const uint8_t a[2] = {1, kAlertCloseNotify};
  return rec_.Write(kAlert, a);
}

ConnectionState Engine::ConnState() const {
  ConnectionState s;
  s.HandshakeComplete = phase_ == Phase::kConnected;
  // suite_ is set when a TLS 1.3 ServerHello is accepted and t12_ when the server chose TLS 1.2.
  // Before either, Version and CipherSuite stay 0.
  if (suite_) {
    s.Version = kVersionTLS13;
    s.CipherSuite = suite_->Id;
  } else if (t12_) {
    s.Version = kVersionTLS12;
    s.CipherSuite = t12_->Suite->Id;
  }
  s.NegotiatedProtocol = alpn_;
  s.ALPS = alps_;
  s.ServerName = config_.ServerName;
  return s;
}

}  // namespace core::tls::uclient
