// The engine's handling of each server handshake message, in the order
// RFC 8446 section 4 has the server send them.
#include <algorithm>
#include <set>

#include <openssl/crypto.h>

#include "core/component/tls/uclient/engine.h"
#include "core/component/tls/uclient/engine_internal.h"
#include "core/component/tls/uclient/server_hello.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

namespace {

// A HelloRetryRequest has the same message type and layout as a ServerHello; a random equal to
// these bytes is what tells them apart.
constexpr uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

template <class V, class T>
bool Contains(const V& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Returns the bare MAC without a handshake header. HandleFinished compares the server's message
// body with it, and wraps it with HandshakeMessage for our own Finished.
std::vector<uint8_t> FinishedMsg(const EVP_MD* md, std::span<const uint8_t> base_secret,
                                 std::span<const uint8_t> transcript_hash) {
  std::vector<uint8_t> key = HkdfExpandLabel(md, base_secret, "finished", {}, static_cast<size_t>(EVP_MD_get_size(md)));
  std::vector<uint8_t> mac = HmacSum(md, key, transcript_hash);
  // Unlike memset on a buffer about to be freed, this call is not optimized away.
  OPENSSL_cleanse(key.data(), key.size());
  return mac;
}

}  // namespace

// Begin reserves the length field and End fills it in once the body is written. A 32-byte Finished
// body gives 14 00 00 20 and then the body, 36 bytes in all.
std::vector<uint8_t> HandshakeMessage(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> m;
  ByteWriter w(m);
  w.U8(type);
  size_t b = w.Begin(3);
  w.Bytes(body);
  w.End(b);
  return m;
}

// The caller passes its own malformed error, so the text names the message that carried the
// extension. alpn_ is set only after both checks pass.
Error Engine::AcceptALPN(std::span<const uint8_t> body, const Error& malformed) {
  auto list = ParseALPNBody(body);
  if (!list || list->size() != 1) return Fail(kAlertDecodeError, malformed);
  if (!Contains(offer_->ALPN, list->front()))
    return Fail(kAlertIllegalParameter, Error::New("tls: server selected unadvertised ALPN protocol"));
  alpn_ = list->front();
  return {};
}

// Takes both a ServerHello and a HelloRetryRequest. It first collects the extensions, then settles
// the version, and only then applies the TLS 1.3 rules, because a TLS 1.2 answer goes to
// HandleServerHello12 with rules of its own. A good TLS 1.3 answer ends with handshake keys
// installed in both directions.
Error Engine::HandleServerHello(std::span<const uint8_t> msg) {
  static const Error kBad = Error::New("tls: malformed ServerHello");
  uint8_t alert = kAlertDecodeError;
  auto hello = ParseServerHello(msg.subspan(4), alert);
  if (!hello) return Fail(alert, hello.error());
  const ServerHelloMsg& sh = *hello;
  const uint16_t suite = sh.CipherSuite;

  // Zero stands for "not sent" in selected_version; for the share, has_share tells.
  uint16_t selected_version = 0, share_group = 0;
  bool has_share = false, unoffered = false, misplaced = false;
  std::span<const uint8_t> share_key, cookie;
  bool is_retry = std::equal(sh.Random.begin(), sh.Random.end(), kHelloRetryRandom);
  for (const ExtensionView& ext : sh.Extensions) {
    ByteReader body(ext.Data);
    // Judged after the version: a TLS 1.2 answer carries extensions of its own.
    if (!offer_->Has(ext.Type) && !(is_retry && ext.Type == kExtCookie)) {
      unoffered = true;
      continue;
    }
    switch (ext.Type) {
      case kExtSupportedVersions:
        if (!body.U16(selected_version) || !body.Empty()) return Fail(kAlertDecodeError, kBad);
        break;
      case kExtKeyShare: {
        has_share = true;
        if (!body.U16(share_group)) return Fail(kAlertDecodeError, kBad);
        // A HelloRetryRequest names just the group it wants, while a ServerHello adds the server's
        // public key.
        if (!is_retry) {
          ByteReader key;
          if (!body.Prefixed(2, key) || key.Empty()) return Fail(kAlertDecodeError, kBad);
          share_key = key.Rest();
        }
        if (!body.Empty()) return Fail(kAlertDecodeError, kBad);
        break;
      }
      // A HelloRetryRequest may bring a cookie the client never offered. It must not be empty, and
      // HandleHelloRetryRequest echoes it in the second hello.
      case kExtCookie: {
        ByteReader c;
        if (!body.Prefixed(2, c) || !body.Empty() || c.Empty()) return Fail(kAlertDecodeError, kBad);
        cookie = c.Rest();
        break;
      }
      default:
        // Everything else (pre_shared_key is never offered) has no place here.
        misplaced = true;
        break;
    }
  }

  if (selected_version == 0) {
    // No supported_versions: the server speaks TLS 1.2 or older.
    if (sh.Vers == kVersionTLS12 && !is_retry) return HandleServerHello12(msg, sh);
    return Fail(kAlertProtocolVersion, Error::New("tls: server selected an unsupported protocol version"));
  }
  // TLS 1.3 keeps the old version field at the TLS 1.2 value and states the real version in
  // supported_versions, so both have to match.
  if (selected_version != kVersionTLS13 || sh.Vers != kVersionTLS12)
    return Fail(kAlertIllegalParameter, Error::New("tls: server selected an invalid protocol version"));
  if (unoffered)
    return Fail(kAlertUnsupportedExtension, Error::New("tls: server sent an extension that was not offered"));
  if (misplaced) return Fail(kAlertIllegalParameter, Error::New("tls: unexpected extension in ServerHello"));
  // The comparison covers the length too, so a shortened or missing ID fails as well.
  const auto& sent_sid = offer_->Hello.SessionId;
  if (!std::equal(sh.SessionId.begin(), sh.SessionId.end(), sent_sid.begin(), sent_sid.end()))
    return Fail(kAlertIllegalParameter, Error::New("tls: server did not echo the legacy session ID"));
  if (sh.CompressionMethod != 0)
    return Fail(kAlertIllegalParameter, Error::New("tls: server selected unsupported compression format"));
  const SuiteInfo* info = TLS13Suite(suite);
  // The suite must be one we implement for TLS 1.3 and one the hello listed. After a retry it must
  // also repeat the HelloRetryRequest's choice, because that choice already fixed the transcript
  // hash.
  if (!info || !Contains(offer_->Hello.CipherSuites, suite) || (retried_ && suite != retry_suite_))
    return Fail(kAlertIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));

  // Group 0 tells the handler that the server asked for no new key share.
  if (is_retry) return HandleHelloRetryRequest(msg, suite, has_share ? share_group : 0, cookie);

  if (!has_share) return Fail(kAlertMissingExtension, Error::New("tls: server did not send a key share"));
  // ShareGroups holds the groups of the hello last sent, so a share for a group that was merely
  // listed in supported_groups is refused.
  if (!Contains(offer_->ShareGroups, share_group) || (retry_group_ != 0 && share_group != retry_group_))
    return Fail(kAlertIllegalParameter, Error::New("tls: server selected unsupported group"));
  // FindKey finds an entry for a group in ShareGroups: ReadOffer checked each share against its
  // private key, and a retry replaces the list and the key together.
  auto shared = KeyShareSecret(*state_->FindKey(share_group), share_key);
  if (!shared) return Fail(kAlertIllegalParameter, shared.error());

  suite_ = info;
  const EVP_MD* md = info->Md();
  // After a HelloRetryRequest the hash is already set and the transcript already holds messages,
  // so it must not be set again.
  if (!transcript_.Md()) transcript_.SetHash(md);
  // Must precede the sum below: the handshake traffic secrets cover the messages up to and
  // including the ServerHello.
  transcript_.Add(msg);
  // The TLS 1.3 key schedule: no pre-shared key is in use, so the early secret comes from empty
  // inputs, and the ECDHE secret enters at the second extract. handshake_secret_ is kept because
  // HandleFinished derives the master secret from it.
  std::vector<uint8_t> early = HkdfExtract(md, {}, {});
  std::vector<uint8_t> derived = DeriveSecret(md, early, "derived", HashOf(md, {}));
  handshake_secret_ = HkdfExtract(md, derived, *shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  std::vector<uint8_t> th = transcript_.Sum();
  client_hs_secret_ = DeriveSecret(md, handshake_secret_, "c hs traffic", th);
  server_hs_secret_ = DeriveSecret(md, handshake_secret_, "s hs traffic", th);
  // Bytes after the ServerHello in the same record arrived unencrypted. Kept across the key
  // change, they would be taken for part of the encrypted messages that follow.
  if (!hs_buf_.empty())
    return Fail(kAlertUnexpectedMessage, Error::New("tls: handshake data not aligned with the key change"));
  // We read with the server's secret and write with the client's. Both change here, so our later
  // handshake messages go out under the handshake keys.
  rec_.ReadCipher().SetTrafficSecret(*info, server_hs_secret_);
  rec_.WriteCipher().SetTrafficSecret(*info, client_hs_secret_);
  phase_ = Phase::kWaitEncryptedExtensions;
  return {};
}

// Answers with a second ClientHello and leaves phase_ at kWaitServerHello, so the next ServerHello
// passes through HandleServerHello again, now bound by retry_suite_ and retry_group_.
Error Engine::HandleHelloRetryRequest(std::span<const uint8_t> msg, uint16_t suite, uint16_t group,
                                      std::span<const uint8_t> cookie) {
  if (retried_)
    return Fail(kAlertUnexpectedMessage, Error::New("tls: server sent two HelloRetryRequest messages"));
  // With neither a group nor a cookie the second hello would bring the server nothing new.
  if (group == 0 && cookie.empty())
    return Fail(kAlertIllegalParameter, Error::New("tls: server sent an unnecessary HelloRetryRequest message"));
  // The group must be one we support but sent no share for. If the hello listed x25519 and P-256
  // with a share for x25519, a request for P-256 passes and one for x25519 fails.
  if (group != 0 && (!Contains(offer_->Groups, group) || Contains(offer_->ShareGroups, group)))
    return Fail(kAlertIllegalParameter, Error::New("tls: server selected unsupported group"));
  retried_ = true;
  retry_suite_ = suite;
  // The order matters: TLS 1.3 replaces the first ClientHello in the transcript by a message
  // holding its hash, so the hash function must be known before the reset, and the
  // HelloRetryRequest is added after it.
  transcript_.SetHash(TLS13Suite(suite)->Md());
  transcript_.ResetForRetry();
  transcript_.Add(msg);

  // The second hello is the first one with the key share (and cookie)
  // changed; everything else, random and session ID included, stays.
  ClientHelloMsg hello = offer_->Hello;
  if (group != 0) {
    auto key = GenerateKeyShare(group);
    if (!key) return Fail(kAlertInternalError, key.error());
    // The second hello carries a single share, so the earlier private keys are dropped.
    state_->KeyShares.clear();
    state_->KeyShares.push_back(std::move(*key));
    hello.SetExtension(kExtKeyShare, KeyShareBody({group}, state_->KeyShares));
    // Stays 0 when the server sent just a cookie; the first shares are then sent again and remain
    // acceptable.
    retry_group_ = group;
  }
  if (!cookie.empty()) {
    std::vector<uint8_t> body;
    ByteWriter w(body);
    size_t c = w.Begin(2);
    w.Bytes(cookie);
    w.End(c);
    hello.SetExtension(kExtCookie, std::move(body));
  }
  // TLS 1.3 forbids early data after a HelloRetryRequest.
  hello.RemoveExtension(kExtEarlyData);
  hello.Marshal();
  // From here on the server is judged by the second hello, so the offer and the public state are
  // both replaced.
  offer_->Hello = hello;
  if (group != 0) offer_->ShareGroups = {group};
  state_->Hello = std::move(hello);

  SendDummyCCS();
  rec_.SetPlainHandshakeVersionTLS12();
  if (Error e = SendHandshake(state_->Hello.Raw)) return Fail(kAlertInternalError, e);
  return {};
}

// Checks the extensions the server may send here and stores the results. Anything not offered,
// repeated or out of place ends the handshake.
Error Engine::HandleEncryptedExtensions(std::span<const uint8_t> msg) {
  static const Error kBad = Error::New("tls: malformed EncryptedExtensions");
  ByteReader r(msg.subspan(4)), exts;
  if (!r.Prefixed(2, exts) || !r.Empty()) return Fail(kAlertDecodeError, kBad);
  std::set<uint16_t> seen;
  bool alps = false;
  while (!exts.Empty()) {
    uint16_t t = 0;
    ByteReader body;
    if (!exts.U16(t) || !exts.Prefixed(2, body)) return Fail(kAlertDecodeError, kBad);
    if (!seen.insert(t).second) return Fail(kAlertIllegalParameter, Error::New("tls: duplicate extension"));
    if (!offer_->Has(t))
      return Fail(kAlertUnsupportedExtension, Error::New("tls: server sent an extension that was not offered"));
    switch (t) {
      case kExtALPN:
        if (Error e = AcceptALPN(body.Rest(), kBad)) return e;
        break;
      case kExtALPS:
        alps = true;  // settings are accepted and not used
        break;
      // This is the size the server is willing to receive, so it bounds the records we write. A
      // limit of 4097 leaves 4096 bytes of data in each.
      case kExtRecordSizeLimit: {
        uint16_t limit = 0;
        if (!body.U16(limit) || !body.Empty() || limit < 64)
          return Fail(kAlertIllegalParameter, Error::New("tls: invalid record_size_limit"));
        // The limit counts the inner content type byte.
        rec_.SetMaxFragment(std::min<size_t>(kMaxPlaintext, limit - 1));
        break;
      }
      case kExtServerName:
        if (!body.Empty()) return Fail(kAlertDecodeError, kBad);
        break;
      // The server may list its groups as a hint for later connections; nothing here uses it.
      case kExtSupportedGroups:
        break;
      default:
        return Fail(kAlertIllegalParameter, Error::New("tls: extension not allowed in EncryptedExtensions"));
    }
  }
  // Checked after the loop because the server may put ALPS before ALPN, when alpn_ is still empty.
  if (alps) {
    if (alpn_.empty() || !Contains(offer_->ALPS, alpn_))
      return Fail(kAlertIllegalParameter, Error::New("tls: server sent ALPS without a matching ALPN protocol"));
    alps_ = true;
  }
  transcript_.Add(msg);
  phase_ = Phase::kWaitCertOrRequest;
  return {};
}

// Records the request; the answer waits until HandleFinished, since the client's certificate
// message belongs to its last flight. The context is kept because the answer has to echo it, while
// the request's extensions are checked for framing and not read.
Error Engine::HandleCertificateRequest(std::span<const uint8_t> msg) {
  ByteReader r(msg.subspan(4)), ctx, exts;
  if (!r.Prefixed(1, ctx) || !r.Prefixed(2, exts) || !r.Empty())
    return Fail(kAlertDecodeError, Error::New("tls: malformed CertificateRequest"));
  // No client certificate is ever configured: the answer is an empty one.
  cert_request_context_.assign(ctx.Rest().begin(), ctx.Rest().end());
  cert_requested_ = true;
  transcript_.Add(msg);
  phase_ = Phase::kWaitCert;
  return {};
}

// Both forms share one path: a compressed message is unpacked first and then parsed like a plain
// one. The chain is checked before the handshake moves on, and proof that the server holds the
// leaf's key follows in HandleCertificateVerify.
Error Engine::HandleCertificate(std::span<const uint8_t> msg, bool compressed) {
  uint8_t alert = kAlertDecodeError;
  std::vector<uint8_t> plain;
  std::span<const uint8_t> cert_msg = msg;
  if (compressed) {
    // The message type is legal only as an answer to compress_certificate, so without that offer
    // it is out of sequence.
    if (offer_->CertCompression.empty())
      return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected CompressedCertificate"));
    auto out = DecompressCertificate(msg.subspan(4), offer_->CertCompression, alert);
    if (!out) return Fail(alert, out.error());
    plain = std::move(*out);
    // A view into plain, which therefore has to outlive the parsing. The unpacked bytes start with
    // a 4-byte header too, so the same subspan(4) fits both forms.
    cert_msg = plain;
  }
  auto chain = ParseCertificateMsg(cert_msg.subspan(4), alert);
  if (!chain) return Fail(alert, chain.error());
  // The compressed message is what both sides hash.
  transcript_.Add(msg);
  if (!config_.InsecureSkipVerify) {
    if (Error e = VerifyChain(*chain, config_.RootCAs.get(), config_.ServerName)) return Fail(kAlertBadCertificate, e);
  }
  if (config_.VerifyPeerCertificate) {
    if (Error e = config_.VerifyPeerCertificate(chain->Raw, *chain)) return Fail(kAlertBadCertificate, e);
  }
  // Stored only once the checks have passed, so PeerCertificates() does not show a chain that was
  // refused.
  peer_chain_ = std::move(*chain);
  phase_ = Phase::kWaitCertVerify;
  return {};
}

Error Engine::HandleCertificateVerify(std::span<const uint8_t> msg) {
  ByteReader r(msg.subspan(4)), sig;
  uint16_t scheme = 0;
  if (!r.U16(scheme) || !r.Prefixed(2, sig) || !r.Empty() || sig.Empty())
    return Fail(kAlertDecodeError, Error::New("tls: malformed CertificateVerify"));
  // The signature covers the messages up to the Certificate, so the sum is taken before this
  // message is added.
  std::vector<uint8_t> th = transcript_.Sum();
  if (Error e = VerifyCertificateVerify(peer_chain_.Certs[0].get(), scheme, sig.Rest(), th, offer_->SigAlgs)) {
    // The alert is chosen by the error's wording: a text with "algorithm" gives illegal_parameter,
    // any other decrypt_error. Rewording the errors of VerifyCertificateVerify can therefore
    // change what the server is sent.
    bool bad_alg = e.Message().find("algorithm") != std::string::npos;
    return Fail(bad_alg ? kAlertIllegalParameter : kAlertDecryptError, e);
  }
  transcript_.Add(msg);
  phase_ = Phase::kWaitFinished;
  return {};
}

// Verifies the server's Finished, derives the application secrets and sends the client's last
// flight. The read side changes keys before that flight and the write side after it, because our
// messages up to Finished still belong under the handshake keys.
Error Engine::HandleFinished(std::span<const uint8_t> msg) {
  const EVP_MD* md = suite_->Md();
  // The server's MAC covers the messages before its Finished, so the transcript must not hold this
  // one yet.
  std::vector<uint8_t> expected = FinishedMsg(md, server_hs_secret_, transcript_.Sum());
  std::span<const uint8_t> got = msg.subspan(4);
  // CRYPTO_memcmp reads the given number of bytes from both buffers, hence the size test first.
  // Its running time does not depend on where they differ.
  if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
    return Fail(kAlertDecryptError, Error::New("tls: invalid server finished hash"));
  transcript_.Add(msg);
  if (!hs_buf_.empty())
    return Fail(kAlertUnexpectedMessage, Error::New("tls: handshake data not aligned with the key change"));

  std::vector<uint8_t> derived = DeriveSecret(md, handshake_secret_, "derived", HashOf(md, {}));
  std::vector<uint8_t> master = HkdfExtract(md, derived, {});
  // Both application secrets cover the transcript through the server's Finished. Summing after our
  // own messages were added would give other keys than the server's.
  std::vector<uint8_t> th = transcript_.Sum();
  std::vector<uint8_t> client_ap = DeriveSecret(md, master, "c ap traffic", th);
  std::vector<uint8_t> server_ap = DeriveSecret(md, master, "s ap traffic", th);
  rec_.ReadCipher().SetTrafficSecret(*suite_, server_ap);

  SendDummyCCS();
  // Goes before the certificate and Finished, so that the MAC in our Finished covers it.
  if (alps_) {
    // Client EncryptedExtensions with an empty settings body for the protocol.
    static const uint8_t kClientEE[] = {kEncryptedExtensions, 0, 0, 6, 0, 4, 0x44, 0x69, 0, 0};
    if (Error e = SendHandshake(kClientEE)) return Fail(kAlertInternalError, e);
  }
  if (cert_requested_) {
    std::vector<uint8_t> body;
    ByteWriter w(body);
    // With an empty context the body is 00 00 00 00: one byte of context length and three of list
    // length.
    size_t c = w.Begin(1);
    w.Bytes(cert_request_context_);
    w.End(c);
    w.U24(0);  // no certificates
    if (Error e = SendHandshake(HandshakeMessage(kCertificate, body))) return Fail(kAlertInternalError, e);
  }
  // Computed last, since the messages queued just above are already in the transcript and have to
  // be covered.
  std::vector<uint8_t> fin = FinishedMsg(md, client_hs_secret_, transcript_.Sum());
  if (Error e = SendHandshake(HandshakeMessage(kFinished, fin))) return Fail(kAlertInternalError, e);
  rec_.WriteCipher().SetTrafficSecret(*suite_, client_ap);

  // These secrets have no further use. The traffic secrets in force stay in the record ciphers,
  // where KeyUpdate reads them.
  for (auto* s : {&handshake_secret_, &client_hs_secret_, &server_hs_secret_, &master}) {
    OPENSSL_cleanse(s->data(), s->size());
    s->clear();
  }
  phase_ = Phase::kConnected;
  return {};
}

// Handles messages on an established TLS 1.3 connection. They are not added to the transcript,
// which was complete with the client's Finished.
Error Engine::HandlePostHandshake(std::span<const uint8_t> msg) {
  switch (msg[0]) {
    case kNewSessionTicket:
      return {};  // tickets are never used
    case kKeyUpdate: {
      // A KeyUpdate is the 4-byte header and one byte: 0 announces new sending keys, 1 also asks
      // us to renew ours.
      if (msg.size() != 5 || msg[4] > 1)
        return Fail(kAlertIllegalParameter, Error::New("tls: malformed KeyUpdate"));
      if (!hs_buf_.empty())
        return Fail(kAlertUnexpectedMessage, Error::New("tls: handshake data not aligned with the key change"));
      const EVP_MD* md = suite_->Md();
      size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
      RecordCipher& rd = rec_.ReadCipher();
      // The next secret is derived from the current one, so each KeyUpdate must be applied exactly
      // once and in order.
      rd.SetTrafficSecret(*suite_, HkdfExpandLabel(md, rd.Secret(), "traffic upd", {}, hl));
      // The reply is written under the old key and the write key changes right after it, as the
      // server expects. It carries 0, because asking back would make the two sides answer each
      // other without end. After our close_notify nothing more is sent.
      if (msg[4] == 1 && !close_sent_) {
        static const uint8_t kUpdateNotRequested[] = {kKeyUpdate, 0, 0, 1, 0};
        if (Error e = rec_.Write(kHandshake, kUpdateNotRequested)) return Fail(kAlertInternalError, e);
        RecordCipher& wr = rec_.WriteCipher();
        wr.SetTrafficSecret(*suite_, HkdfExpandLabel(md, wr.Secret(), "traffic upd", {}, hl));
      }
      return {};
    }
    default:
      return Fail(kAlertUnexpectedMessage, Error::New("tls: unexpected post-handshake message"));
  }
}

}  // namespace core::tls::uclient
