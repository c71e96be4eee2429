// The engine's TLS 1.2 handshake (RFC 5246; ECDHE as in RFC 8422, or RSA key
// exchange): the server's ServerHello, Certificate, optional
// CertificateStatus, ServerKeyExchange (ECDHE only), optional
// CertificateRequest and ServerHelloDone; the
// client's flight; then the server's optional NewSessionTicket,
// ChangeCipherSpec and Finished. Renegotiation is refused.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/component/tls/uclient/engine.h"
#include "core/component/tls/uclient/engine_internal.h"
#include "core/component/tls/uclient/server_hello.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

namespace {

constexpr uint16_t kExtEncryptThenMac = 0x0016;
constexpr size_t kVerifyDataLen = 12;
constexpr size_t kMasterLen = 48;

// The last eight bytes of a TLS 1.3 server's random when it negotiates
// TLS 1.2 (...01) or older (...00) (RFC 8446 section 4.1.3).
constexpr uint8_t kDowngradeTLS12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr uint8_t kDowngradeTLS11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

template <class V, class T>
bool Contains(const V& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool EcdheGroup(uint16_t g) { return g == kX25519 || g == kSecp256r1 || g == kSecp384r1 || g == kSecp521r1; }

// The order of the arguments matters to the callers: the master secret seed takes the client
// random first, the key expansion seed the server random first.
std::vector<uint8_t> Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

// RSA key exchange: a fresh premaster secret (the offered version, then 46
// random bytes) encrypted to the server certificate's key with PKCS #1 v1.5.
Result<std::vector<uint8_t>> RSAKeyExchange(X509* leaf, std::vector<uint8_t>& pms) {
  pms.assign(48, 0);
  pms[0] = 3;
  pms[1] = 3;
  if (RAND_bytes(pms.data() + 2, 46) != 1) return Error::New("tls: no randomness for the premaster secret");
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  std::vector<uint8_t> out;
  size_t len = 0;
  // With a null output EVP_PKEY_encrypt just reports the size it needs, 256 bytes for a 2048-bit
  // key; the second call encrypts. A certificate without a usable key leaves ctx null, which ends
  // this chain at once and which EVP_PKEY_CTX_free accepts.
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, pms.data(), pms.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_encrypt(ctx, out.data(), &len, pms.data(), pms.size()) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Error::New("tls: RSA key exchange failed");
  return out;
}

}  // namespace

// Matters for a handshake dropped before its end; after a good Finished, HandleFinished12 has
// already wiped and emptied Master.
Engine::Tls12State::~Tls12State() { OPENSSL_cleanse(Master.data(), Master.size()); }

// Checks the server's choices against the hello that was sent. Results gather in a local st, which
// moves to t12_ once every extension has passed. The later TLS 1.2 handlers dereference t12_
// without a check, so they depend on this method having succeeded.
Error Engine::HandleServerHello12(std::span<const uint8_t> msg, const ServerHelloMsg& sh) {
  static const Error kBad = Error::New("tls: malformed ServerHello");
  const uint16_t suite = sh.CipherSuite;

  if (!offer_->TLS12)
    return Fail(kAlertProtocolVersion, Error::New("tls: server selected an unsupported protocol version"));
  // A HelloRetryRequest exists only in TLS 1.3, so a server that sent one has already settled on
  // that version.
  if (retried_)
    return Fail(kAlertProtocolVersion, Error::New("tls: server chose TLS 1.2 after a HelloRetryRequest"));
  // A TLS 1.3 server also sets this marker for a client that offers no more than TLS 1.2. There it
  // is normal, so the check applies only when 1.3 was offered.
  if (offer_->TLS13) {
    // A server that could speak TLS 1.3 and still chose 1.2 marks its random:
    // someone in between took 1.3 out of our hello.
    auto tail = sh.Random.last(8);
    if (std::equal(tail.begin(), tail.end(), kDowngradeTLS12) || std::equal(tail.begin(), tail.end(), kDowngradeTLS11))
      return Fail(kAlertIllegalParameter, ErrDowngradeDetected);
  }
  const auto& sent_sid = offer_->Hello.SessionId;
  // In TLS 1.2 a server signals resumption by echoing the client's session ID. An empty ID is
  // exempt, since an empty answer to it would match without meaning that.
  if (!sent_sid.empty() && std::equal(sh.SessionId.begin(), sh.SessionId.end(), sent_sid.begin(), sent_sid.end()))
    return Fail(kAlertIllegalParameter, Error::New("tls: server resumed a session that was never offered"));
  if (sh.CompressionMethod != 0)
    return Fail(kAlertIllegalParameter, Error::New("tls: server selected unsupported compression format"));
  // GREASE values can sit in the offered list, so finding the suite there is not enough.
  if (IsGrease(suite) || !Contains(offer_->Hello.CipherSuites, suite))
    return Fail(kAlertIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));
  const SuiteInfo12* info = TLS12Suite(suite);
  // Offered for the browser's shape only (or a TLS 1.3 suite under 1.2).
  if (!info) return Fail(kAlertHandshakeFailure, Error::New("tls: server chose a cipher suite this client cannot use"));

  auto st = std::make_unique<Tls12State>();
  st->Suite = info;
  std::copy(sh.Random.begin(), sh.Random.end(), st->ServerRandom.begin());
  for (const ExtensionView& ext : sh.Extensions) {
    ByteReader body(ext.Data);
    if (!offer_->Has(ext.Type))
      return Fail(kAlertUnsupportedExtension, Error::New("tls: server sent an extension that was not offered"));
    switch (ext.Type) {
      case kExtRenegotiationInfo: {
        // First handshake: the server's renegotiated_connection is empty.
        static const uint8_t kEmpty[1] = {0};
        if (!std::equal(body.Rest().begin(), body.Rest().end(), std::begin(kEmpty), std::end(kEmpty)))
          return Fail(kAlertHandshakeFailure, Error::New("tls: initial handshake had non-empty renegotiation extension"));
        break;
      }
      case kExtExtendedMasterSecret:
        if (!body.Empty()) return Fail(kAlertDecodeError, kBad);
        st->EMS = true;
        break;
      case kExtEncryptThenMac:
        if (!body.Empty()) return Fail(kAlertDecodeError, kBad);
        st->EtM = info->Kind == Protection::kCBC;  // meaningless with an AEAD
        break;
      case kExtALPN:
        if (Error e = AcceptALPN(body.Rest(), kBad)) return e;
        break;
      case kExtSessionTicket:
        if (!body.Empty()) return Fail(kAlertDecodeError, kBad);
        st->TicketExpected = true;  // the ticket is read and dropped
        break;
      case kExtStatusRequest:
        if (!body.Empty()) return Fail(kAlertDecodeError, kBad);
        st->StatusExpected = true;
        break;
      case kExtECPointFormats: {
        ByteReader list;
        // The body is one length byte and that many format bytes, with nothing after them. 01 00
        // passes; 00 is an empty list and a decode error; 01 01 is well formed but lacks format 0,
        // so it is an illegal parameter.
        if (!body.Prefixed(1, list) || !body.Empty() || list.Empty()) return Fail(kAlertDecodeError, kBad);
        if (!Contains(list.Rest(), uint8_t{0}))
          return Fail(kAlertIllegalParameter, Error::New("tls: server does not support uncompressed points"));
        break;
      }
      case kExtServerName:
        if (!body.Empty()) return Fail(kAlertDecodeError, kBad);
        break;
      case kExtSCT:
        break;  // accepted and not used
      default:
        // NPN, channel_id and the TLS 1.3 extensions: offered for the shape,
        // never usable in a TLS 1.2 handshake of ours.
        return Fail(kAlertUnsupportedExtension, Error::New("tls: server used an extension this client cannot act on"));
    }
  }

  t12_ = std::move(st);
  // The suite decides the transcript's hash, so it can be set no earlier than this message.
  transcript_.SetHash(info->Prf());
  transcript_.Add(msg);
  rec_.SetPlainHandshakeVersionTLS12();
  phase_ = Phase::kWait12Certificate;
  return {};
}

// Routes one whole handshake message, 4-byte header included, by phase_. Whatever is accepted
// before the server's Finished joins transcript_, here or in the handler called, because both
// Finished values and the extended master secret are computed over it; leaving one out would break
// the handshake. ChangeCipherSpec is not a handshake message and comes in through
// HandleChangeCipherSpec12.
Error Engine::HandleHandshake12(std::span<const uint8_t> msg) {
  const uint8_t type = msg[0];
  auto unexpected = [&] {
    return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected handshake message of type " +
                                                    std::to_string(type)));
  };
  // A HelloRequest while we negotiate anyway is ignored (and not hashed).
  if (type == kHelloRequest && msg.size() == 4) return {};
  Tls12State& st = *t12_;
  switch (phase_) {
    case Phase::kWait12Certificate: {
      if (type != kCertificate) return unexpected();
      uint8_t alert = kAlertDecodeError;
      auto chain = ParseCertificateMsg12(msg.subspan(4), alert);
      if (!chain) return Fail(alert, chain.error());
      transcript_.Add(msg);
      // InsecureSkipVerify turns off VerifyChain alone. The callback runs either way, and after a
      // successful VerifyChain it can still refuse the chain.
      if (!config_.InsecureSkipVerify) {
        if (Error e = VerifyChain(*chain, config_.RootCAs.get(), config_.ServerName)) return Fail(kAlertBadCertificate, e);
      }
      if (config_.VerifyPeerCertificate) {
        if (Error e = config_.VerifyPeerCertificate(chain->Raw, *chain)) return Fail(kAlertBadCertificate, e);
      }
      // This key later checks the ServerKeyExchange signature or encrypts the premaster secret, so
      // its type has to fit the suite before the chain is kept.
      EVP_PKEY* key = X509_get0_pubkey(chain->Certs[0].get());
      int want = st.Suite->ECDSA ? EVP_PKEY_EC : EVP_PKEY_RSA;
      if (!key || EVP_PKEY_get_base_id(key) != want)
        return Fail(kAlertUnsupportedCertificate,
                    Error::New("tls: server's certificate does not match the chosen cipher suite"));
      peer_chain_ = std::move(*chain);
      phase_ = Phase::kWait12KeyExchange;
      return {};
    }
    case Phase::kWait12KeyExchange:
      // The server may leave CertificateStatus out even after announcing it, so the phase does not
      // change here; StatusSeen refuses a second one.
      if (type == kCertificateStatus && st.StatusExpected && !st.StatusSeen) {
        st.StatusSeen = true;  // the OCSP response is accepted and not used
        transcript_.Add(msg);
        return {};
      }
      // With ECDHE the ServerKeyExchange is mandatory and nothing else may come next. With RSA key
      // exchange the message in hand is already the CertificateRequest or ServerHelloDone, so it
      // falls through and is handled in this same call.
      if (!st.Suite->RSAKex) return type == kServerKeyExchange ? HandleServerKeyExchange12(msg) : unexpected();
      // RSA key exchange: no ServerKeyExchange, on to the rest.
      phase_ = Phase::kWait12HelloDone;
      [[fallthrough]];
    case Phase::kWait12HelloDone:
      if (type == kCertificateRequest && !cert_requested_) {
        ByteReader r(msg.subspan(4)), types, algs, cas;
        if (!r.Prefixed(1, types) || !r.Prefixed(2, algs) || !r.Prefixed(2, cas) || !r.Empty())
          return Fail(kAlertDecodeError, Error::New("tls: malformed CertificateRequest"));
        cert_requested_ = true;  // answered with an empty Certificate
        transcript_.Add(msg);
        return {};
      }
      return type == kServerHelloDone ? HandleServerHelloDone12(msg) : unexpected();
    case Phase::kWait12ChangeCipherSpec:
      // Clearing the flag limits the server to one ticket. A Finished arriving in this phase is
      // refused, because it would have come before the ChangeCipherSpec that turns on decryption.
      if (type == kNewSessionTicket && st.TicketExpected) {
        st.TicketExpected = false;  // tickets are never used
        transcript_.Add(msg);
        return {};
      }
      return unexpected();
    case Phase::kWait12Finished:
      return type == kFinished ? HandleFinished12(msg) : unexpected();
    default:
      return unexpected();
  }
}

// Reads the server's ECDHE parameters (curve type, group, point) and the signature over them, and
// checks it with the leaf key stored in the certificate phase. Group and ServerPoint are kept for
// HandleServerHelloDone12 only after the signature holds.
Error Engine::HandleServerKeyExchange12(std::span<const uint8_t> msg) {
  static const Error kBad = Error::New("tls: malformed ServerKeyExchange");
  Tls12State& st = *t12_;
  std::span<const uint8_t> body = msg.subspan(4);
  ByteReader r(body), point, sig;
  uint8_t curve_type = 0;
  uint16_t group = 0, scheme = 0;
  if (!r.U8(curve_type) || !r.U16(group) || !r.Prefixed(1, point) || point.Empty())
    return Fail(kAlertDecodeError, kBad);
  // Measured before the scheme is read, so it spans the parameters alone. For X25519 that is 1 + 2
  // + 1 + 32 = 36 bytes, and with the two 32-byte randoms the signed data comes to 100.
  const size_t params_len = body.size() - r.Remaining();
  if (!r.U16(scheme) || !r.Prefixed(2, sig) || !r.Empty() || sig.Empty()) return Fail(kAlertDecodeError, kBad);
  if (curve_type != 3) return Fail(kAlertHandshakeFailure, Error::New("tls: server selected unsupported curve type"));
  if (!Contains(offer_->Groups, group) || !EcdheGroup(group))
    return Fail(kAlertIllegalParameter, Error::New("tls: server selected unsupported curve"));

  std::vector<uint8_t> signed_data(offer_->Hello.Random.begin(), offer_->Hello.Random.end());
  signed_data.insert(signed_data.end(), st.ServerRandom.begin(), st.ServerRandom.end());
  signed_data.insert(signed_data.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(params_len));
  if (Error e = VerifyServerKeyExchange(peer_chain_.Certs[0].get(), st.Suite->ECDSA, scheme, sig.Rest(), signed_data,
                                        offer_->SigAlgs)) {
    // The alert hangs on the error's wording: a message containing "algorithm" gives
    // illegal_parameter, any other decrypt_error. Rewording the messages of
    // VerifyServerKeyExchange can therefore change what the server is sent.
    bool bad_alg = e.Message().find("algorithm") != std::string::npos;
    return Fail(bad_alg ? kAlertIllegalParameter : kAlertDecryptError, e);
  }
  st.Group = group;
  st.ServerPoint.assign(point.Rest().begin(), point.Rest().end());
  transcript_.Add(msg);
  phase_ = Phase::kWait12HelloDone;
  return {};
}

// Answers with the client's whole flight: an empty Certificate if one was requested,
// ClientKeyExchange, ChangeCipherSpec and Finished. The order is fixed by what each step hashes
// and by which keys protect it, so sends, transcript sums and cipher changes cannot be swapped
// freely.
Error Engine::HandleServerHelloDone12(std::span<const uint8_t> msg) {
  if (msg.size() != 4) return Fail(kAlertDecodeError, Error::New("tls: malformed ServerHelloDone"));
  Tls12State& st = *t12_;
  transcript_.Add(msg);

  // The premaster secret and the ClientKeyExchange body that carries it.
  std::vector<uint8_t> pms, cke;
  ByteWriter w(cke);
  if (st.Suite->RSAKex) {
    auto enc = RSAKeyExchange(peer_chain_.Certs[0].get(), pms);
    if (!enc) return Fail(kAlertInternalError, enc.error());
    size_t p = w.Begin(2);
    w.Bytes(*enc);
    w.End(p);
  } else {
    auto key = GenerateKeyShare(st.Group);
    if (!key) return Fail(kAlertInternalError, key.error());
    auto shared = KeyShareSecret(*key, st.ServerPoint);
    // A failure here is put down to the point the server sent, hence illegal_parameter, while
    // failing to make our own key is an internal error.
    if (!shared) return Fail(kAlertIllegalParameter, shared.error());
    pms = std::move(*shared);
    size_t p = w.Begin(1);
    w.Bytes(key->Public);
    w.End(p);
  }

  if (cert_requested_) {
    // A zero three-byte list length, meaning no certificate. With none sent, no client
    // CertificateVerify follows.
    static const uint8_t kNoCertificates[3] = {0, 0, 0};
    if (Error e = SendHandshake(HandshakeMessage(kCertificate, kNoCertificates))) return Fail(kAlertInternalError, e);
  }
  if (Error e = SendHandshake(HandshakeMessage(kClientKeyExchange, cke))) return Fail(kAlertInternalError, e);

  const EVP_MD* md = st.Suite->Prf();
  const auto& client_random = offer_->Hello.Random;
  if (st.EMS) {
    // RFC 7627: bound to the whole handshake up to ClientKeyExchange.
    std::vector<uint8_t> session_hash = transcript_.Sum();
    st.Master = Prf12(md, pms, "extended master secret", session_hash, kMasterLen);
  } else {
    st.Master = Prf12(md, pms, "master secret", Concat(client_random, st.ServerRandom), kMasterLen);
  }
  OPENSSL_cleanse(pms.data(), pms.size());

  const SuiteInfo12& s = *st.Suite;
  const size_t mac = s.MacLen, klen = s.KeyLen, iv = s.FixedIVLen;
  std::vector<uint8_t> kb =
      Prf12(md, st.Master, "key expansion", Concat(st.ServerRandom, client_random), 2 * (mac + klen + iv));
  std::span<const uint8_t> b(kb);
  // The key block holds client then server MAC keys, then the write keys, then the fixed IVs. With
  // a MAC of 0, a key of 16 and an IV of 4 bytes it is 40 long: client key at 0, server key at 16,
  // client IV at 32, server IV at 36.
  auto client_mac = b.subspan(0, mac), server_mac = b.subspan(mac, mac);
  auto client_key = b.subspan(2 * mac, klen), server_key = b.subspan(2 * mac + klen, klen);
  auto client_iv = b.subspan(2 * (mac + klen), iv), server_iv = b.subspan(2 * (mac + klen) + iv, iv);

  // ChangeCipherSpec must leave before SetWrite12 and Finished after it, so that Finished is the
  // first record under the new keys. It is a record type of its own and stays out of the
  // transcript.
  const uint8_t ccs[1] = {1};
  (void)rec_.Write(kChangeCipherSpec, ccs);  // sent in the clear: it cannot fail
  rec_.SetWrite12(std::make_unique<RecordCipher12>(s, client_key, client_iv, client_mac, st.EtM));
  // Held back because the server may still send a ticket and its ChangeCipherSpec in the clear;
  // HandleChangeCipherSpec12 installs it.
  st.PendingRead = std::make_unique<RecordCipher12>(s, server_key, server_iv, server_mac, st.EtM);
  OPENSSL_cleanse(kb.data(), kb.size());

  // Summed before our Finished is sent, so it covers the messages up to ClientKeyExchange and not
  // Finished itself.
  std::vector<uint8_t> verify = Prf12(md, st.Master, "client finished", transcript_.Sum(), kVerifyDataLen);
  if (Error e = SendHandshake(HandshakeMessage(kFinished, verify))) return Fail(kAlertInternalError, e);
  phase_ = Phase::kWait12ChangeCipherSpec;
  return {};
}

// Switches reading to the server's new keys. Moving phase_ on makes a second ChangeCipherSpec fail
// the first check, which matters because PendingRead has been moved out by then.
Error Engine::HandleChangeCipherSpec12(std::span<const uint8_t> payload) {
  if (phase_ != Phase::kWait12ChangeCipherSpec || payload.size() != 1 || payload[0] != 1)
    return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected ChangeCipherSpec"));
  // Leftover bytes mean a handshake message began in the clear and would end under the new keys;
  // one message may not straddle the change.
  if (!hs_buf_.empty())
    return Fail(kAlertUnexpectedMessage, Error::New("tls: handshake data not aligned with the key change"));
  rec_.SetRead12(std::move(t12_->PendingRead));
  phase_ = Phase::kWait12Finished;
  return {};
}

Error Engine::HandleFinished12(std::span<const uint8_t> msg) {
  Tls12State& st = *t12_;
  // At this point the transcript includes our own Finished but not msg, which is what the server's
  // value covers.
  std::vector<uint8_t> expected =
      Prf12(st.Suite->Prf(), st.Master, "server finished", transcript_.Sum(), kVerifyDataLen);
  std::span<const uint8_t> got = msg.subspan(4);
  // The lengths are compared first because CRYPTO_memcmp reads got.size() bytes from both buffers;
  // its running time does not show where they differ.
  if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
    return Fail(kAlertDecryptError, Error::New("tls: invalid server finished hash"));
  // The record ciphers already have their keys, and with neither resumption nor renegotiation
  // nothing needs the master secret again. Wiping must precede clear(), which would set the size
  // to 0 and leave the bytes in memory.
  OPENSSL_cleanse(st.Master.data(), st.Master.size());
  st.Master.clear();
  phase_ = Phase::kConnected;
  return {};
}

Error Engine::HandlePostHandshake12(std::span<const uint8_t> msg) {
  if (msg[0] != kHelloRequest || msg.size() != 4)
    return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected post-handshake message"));
  // Renegotiation is refused: a warning, and the connection goes on.
  if (!close_sent_) {
    const uint8_t warning[2] = {1, kAlertNoRenegotiation};
    if (Error e = rec_.Write(kAlert, warning)) return Fail(kAlertInternalError, e);
  }
  return {};
}

}  // namespace core::tls::uclient
