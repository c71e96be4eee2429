// fuzz-deps: core_component_tls_uclient
// The browser-imitating TLS client's parsers of server input. The first byte
// picks the target:
//   0: the input as plaintext records after the ClientHello (ServerHello,
//      HelloRetryRequest, alerts, record framing);
//   1: a valid ServerHello made here, then the input as the server's
//      encrypted handshake messages (EncryptedExtensions, Certificate,
//      CompressedCertificate with both decompressors, CertificateRequest,
//      CertificateVerify, Finished), sealed with the real handshake keys;
//   2: the standalone parsers (Certificate bodies of TLS 1.3 and 1.2,
//      CompressedCertificate body, ClientHello, ALPN and list bodies);
//   3: a valid TLS 1.2 ServerHello made here for the android hello, then
//      the input as the server's plaintext handshake records (Certificate,
//      CertificateStatus, ServerKeyExchange, CertificateRequest,
//      ServerHelloDone, in any order);
//   4: the input as one TLS 1.2 record opened by each protection kind
//      (AES-GCM, ChaCha20-Poly1305, CBC MAC-then-encrypt and
//      encrypt-then-MAC) with fixed keys;
//   5: a whole TLS 1.3 handshake against a server made here with a test
//      chain the client trusts, then post-handshake traffic;
//   6: the same for TLS 1.2 (ECDHE-ECDSA), up to the server's Finished and
//      past it.
// Modes 5 and 6 read the input as a script (see Script below) that edits,
// inserts and reorders the server's messages; what the server signs and
// MACs follows the messages as actually sent, so an edit that the client
// accepts still completes the handshake.
//
// Randomness (the client's and the server's) comes from a generator seeded
// with the input, so every input replays the same bytes.
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the only hook for all of OpenSSL's draws
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/component/tls/uclient/client_hello.h"
#include "core/component/tls/uclient/engine.h"
#include "core/component/tls/uclient/test_peer.h"
#include "core/component/tls/uclient/tls12.h"
#include "core/component/tls/uclient/wire.h"

using namespace core;
using namespace core::tls::uclient;

namespace {

std::unique_ptr<Engine> NewStartedEngine() {
  Config c;
  c.ServerName = "example.com";
  c.InsecureSkipVerify = true;  // lets the input reach CertificateVerify
  auto e = std::make_unique<Engine>(c, HelloChrome_106);
  if (e->Start()) abort();  // fixed settings: a failure is a bug of this harness
  e->ConsumeOutput(e->Output().size());
  return e;
}

void Record(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body) {
  ByteWriter w(out);
  w.U8(type);
  w.U16(0x0303);
  size_t l = w.Begin(2);
  w.Bytes(body);
  w.End(l);
}

void PlainRecords(std::span<const uint8_t> in) {
  std::unique_ptr<Engine> ep = NewStartedEngine();
  Engine& e = *ep;
  // Fed in two pieces so that partial records are parsed too.
  size_t cut = in.empty() ? 0 : in[0] % (in.size() + 1);
  e.Feed(in.first(cut));
  if (!e.Process()) {
    e.Feed(in.subspan(cut));
    (void)e.Process();  // malformed input fails here; only crashes count
  }
}

void EncryptedFlight(std::span<const uint8_t> in) {
  std::unique_ptr<Engine> ep = NewStartedEngine();
  Engine& e = *ep;
  const SuiteInfo* suite = TLS13Suite(0x1301);
  const EVP_MD* md = suite->Md();
  static const uint8_t kServerPriv[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  auto server_key = X25519KeyFromPrivate(kServerPriv);
  const KeyShareKey* client_key = e.State().FindKey(kX25519);
  if (!server_key || !client_key) abort();
  auto shared = KeyShareSecret(*server_key, client_key->Public);
  if (!shared) abort();

  std::vector<uint8_t> sh;
  ByteWriter w(sh);
  w.U8(2);
  size_t body = w.Begin(3);
  w.U16(0x0303);
  for (int i = 0; i < 32; i++) w.U8(static_cast<uint8_t>(i));
  size_t sid = w.Begin(1);
  w.Bytes(e.State().Hello.SessionId);
  w.End(sid);
  w.U16(0x1301);
  w.U8(0);
  size_t exts = w.Begin(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(kVersionTLS13);
  w.U16(kExtKeyShare);
  size_t ks = w.Begin(2);
  w.U16(kX25519);
  size_t key = w.Begin(2);
  w.Bytes(server_key->Public);
  w.End(key);
  w.End(ks);
  w.End(exts);
  w.End(body);

  std::vector<uint8_t> transcript = e.State().Hello.Raw;
  transcript.insert(transcript.end(), sh.begin(), sh.end());
  std::vector<uint8_t> early = HkdfExtract(md, {}, {});
  std::vector<uint8_t> derived = DeriveSecret(md, early, "derived", HashOf(md, {}));
  std::vector<uint8_t> hs = HkdfExtract(md, derived, *shared);
  std::vector<uint8_t> s_hs = DeriveSecret(md, hs, "s hs traffic", HashOf(md, transcript));
  RecordCipher seal;
  seal.SetTrafficSecret(*suite, s_hs);

  std::vector<uint8_t> wire;
  Record(wire, 22, sh);
  // The input as handshake records of a size its first byte picks.
  size_t chunk = in.empty() ? 1 : 1 + in[0] % 255 * 64;
  for (size_t at = 0; at < in.size(); at += chunk) {
    std::span<const uint8_t> part = in.subspan(at, std::min(chunk, in.size() - at));
    size_t h = wire.size();
    wire.resize(h + 5 + part.size() + 1 + RecordCipher::kTagLen);
    uint8_t* p = wire.data() + h;
    size_t len = part.size() + 1 + RecordCipher::kTagLen;
    p[0] = 23, p[1] = 3, p[2] = 3, p[3] = static_cast<uint8_t>(len >> 8), p[4] = static_cast<uint8_t>(len);
    std::memcpy(p + 5, part.data(), part.size());
    p[5 + part.size()] = 22;
    seal.Seal(std::span<const uint8_t>(p, 5), std::span<uint8_t>(p + 5, part.size() + 1), p + 5 + part.size() + 1);
  }
  e.Feed(wire);
  (void)e.Process();  // malformed input fails here; only crashes count
}

void TLS12Flight(std::span<const uint8_t> in) {
  Config c;
  c.ServerName = "example.com";
  c.InsecureSkipVerify = true;
  Engine e(c, HelloAndroid_11);
  if (e.Start()) abort();  // fixed settings: a failure is a bug of this harness
  e.ConsumeOutput(e.Output().size());
  std::vector<uint8_t> sh;
  ByteWriter w(sh);
  w.U8(2);
  size_t body = w.Begin(3);
  w.U16(0x0303);
  for (int i = 0; i < 32; i++) w.U8(static_cast<uint8_t>(i));
  w.U8(0);  // no session ID
  // The first input byte picks an ECDSA or an RSA suite.
  w.U16(!in.empty() && in[0] & 1 ? 0xC02B : 0xC013);
  w.U8(0);
  size_t exts = w.Begin(2);
  w.U16(kExtExtendedMasterSecret);
  w.U16(0);
  w.U16(kExtRenegotiationInfo);
  w.U16(1);
  w.U8(0);
  w.U16(kExtStatusRequest);
  w.U16(0);
  w.End(exts);
  w.End(body);
  std::vector<uint8_t> wire;
  Record(wire, 22, sh);
  size_t chunk = in.empty() ? 1 : 1 + in[0] % 255 * 64;
  for (size_t at = 0; at < in.size(); at += chunk) Record(wire, 22, in.subspan(at, std::min(chunk, in.size() - at)));
  e.Feed(wire);
  (void)e.Process();  // malformed input fails here; only crashes count
}

void TLS12Records(std::span<const uint8_t> in) {
  static const uint8_t kKey[32] = {7}, kIV[12] = {9}, kMac[32] = {5};
  for (uint16_t id : {0xC02F, 0xCCA8, 0xC013, 0xC027}) {
    const SuiteInfo12& s = *TLS12Suite(id);
    for (bool etm : {false, true}) {
      if (etm && s.Kind != Protection::kCBC) continue;
      RecordCipher12 c(s, std::span(kKey, s.KeyLen), std::span(kIV, s.FixedIVLen), std::span(kMac, s.MacLen), etm);
      std::vector<uint8_t> payload(in.begin(), in.end());
      const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>(in.size() >> 8), static_cast<uint8_t>(in.size())};
      (void)c.Open(header, payload);
    }
  }
}

void Standalone(std::span<const uint8_t> in) {
  uint8_t alert = 0;
  (void)ParseCertificateMsg(in, alert);
  (void)ParseCertificateMsg12(in, alert);
  (void)DecompressCertificate(in, {1, 2}, alert);
  (void)ParseClientHello(in);
  (void)ParseALPNBody(in);
  (void)ParseU16ListBody(in, 1);
  (void)ParseU16ListBody(in, 2);
}

// --- deterministic randomness ---

uint64_t g_rand_state = 0;

int DeterministicBytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; i += 8) {
    uint64_t z = (g_rand_state += 0x9E3779B97F4A7C15ULL);  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i + k < num; ++k) buf[i + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  return 1;
}
int DeterministicStatus() { return 1; }
const RAND_METHOD kDeterministicRand = {nullptr, DeterministicBytes, nullptr, nullptr, DeterministicBytes,
                                        DeterministicStatus};

void SeedRandom(std::span<const uint8_t> input) {
  static const bool installed = RAND_set_rand_method(&kDeterministicRand) == 1;
  if (!installed) abort();
  uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a
  for (uint8_t b : input) h = (h ^ b) * 0x100000001B3ULL;
  g_rand_state = h;
}

// The test chain: a root the client trusts and a P-256 leaf for example.com,
// made once (from a fixed seed, so every process has the same chain).
struct TestChain {
  testing::Pki pki{"p256"};
  std::vector<uint8_t> leaf_der, ca_der;
  TestChain() {
    for (auto [x, out] : {std::pair{pki.leaf.cert, &leaf_der}, std::pair{pki.ca.cert, &ca_der}}) {
      int n = i2d_X509(x, nullptr);
      out->resize(static_cast<size_t>(n));
      uint8_t* p = out->data();
      i2d_X509(x, &p);
    }
  }
};

const TestChain& Chain() {
  static const TestChain* chain = [] {
    // The input's own stream resumes afterwards, so a crash replays the
    // same whether or not this input was the first to make the chain.
    const uint64_t input_state = g_rand_state;
    g_rand_state = 42;
    auto* c = new TestChain;
    g_rand_state = input_state;
    return c;
  }();
  return *chain;
}

std::vector<uint8_t> SignSha256(EVP_PKEY* key, std::span<const uint8_t> data) {
  std::vector<uint8_t> sig(EVP_PKEY_get_size(key));
  size_t len = sig.size();
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(c, sig.data(), &len, data.data(), data.size()) != 1)
    abort();
  EVP_MD_CTX_free(c);
  sig.resize(len);
  return sig;
}

std::vector<uint8_t> HandshakeMsg(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> m;
  ByteWriter w(m);
  w.U8(type);
  size_t l = w.Begin(3);
  w.Bytes(body);
  w.End(l);
  return m;
}

std::vector<uint8_t> CertificateBody(bool tls13) {
  std::vector<uint8_t> b;
  ByteWriter w(b);
  if (tls13) w.U8(0);  // request context
  size_t list = w.Begin(3);
  for (const auto* der : {&Chain().leaf_der, &Chain().ca_der}) {
    size_t one = w.Begin(3);
    w.Bytes(*der);
    w.End(one);
    if (tls13) w.U16(0);  // no entry extensions
  }
  w.End(list);
  return b;
}

// The script that drives modes 5 and 6: a flags byte, then operations, each
// an opcode byte and its operand. Operands with a length carry it in two
// bytes. The server's standard messages go out in their order; operations
// that run out of input leave the rest to go out unchanged.
//   0: the next standard message
//   1: the next standard message with bytes flipped (triples: 2-byte
//      offset, XOR mask)
//   2: the next standard message with bytes appended (its length fixed)
//   3: a handshake message of the operand's bytes
//   4: a record: content type, then content (protected once keys are on)
//   5: KeyUpdate (TLS 1.3; the operand byte's low bit requests one back) or
//      HelloRequest (TLS 1.2)
//   6: a plaintext record whatever the keys: type, then content
//   7: hand everything so far to the client now
class Script {
 public:
  explicit Script(std::span<const uint8_t> in) : in_(in) {}
  bool Done() const { return in_.empty(); }
  uint8_t U8() {
    if (in_.empty()) return 0;
    uint8_t v = in_[0];
    in_ = in_.subspan(1);
    return v;
  }
  std::span<const uint8_t> Operand() {
    size_t n = size_t{U8()} << 8;
    n |= U8();
    n = std::min(n, in_.size());
    std::span<const uint8_t> out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }

 private:
  std::span<const uint8_t> in_;
};

void FlipBytes(std::vector<uint8_t>& msg, std::span<const uint8_t> edits) {
  if (msg.empty()) return;
  for (size_t i = 0; i + 3 <= edits.size(); i += 3) msg[(size_t{edits[i]} << 8 | edits[i + 1]) % msg.size()] ^= edits[i + 2];
}

void AppendBytes(std::vector<uint8_t>& msg, std::span<const uint8_t> extra) {
  msg.insert(msg.end(), extra.begin(), extra.end());
  if (msg.size() < 4) return;
  size_t len = msg.size() - 4;
  msg[1] = static_cast<uint8_t>(len >> 16), msg[2] = static_cast<uint8_t>(len >> 8), msg[3] = static_cast<uint8_t>(len);
}

// What both servers share: the handshake bytes waiting for a record, the
// wire bytes waiting for the client, and the client's processing.
class ServerBase {
 public:
  ServerBase(Engine& e, size_t chunk) : e_(e), chunk_(chunk) {}
  virtual ~ServerBase() = default;

  // A protected record of one type, or a plaintext one before keys are on.
  virtual void Seal(uint8_t type, std::span<const uint8_t> content) = 0;

  void Handshake(std::span<const uint8_t> msg) {
    transcript_.Add(msg);
    pending_.insert(pending_.end(), msg.begin(), msg.end());
  }
  void Flush() {
    for (size_t at = 0; at < pending_.size(); at += chunk_)
      Seal(22, std::span(pending_).subspan(at, std::min(chunk_, pending_.size() - at)));
    pending_.clear();
  }
  void Plain(uint8_t type, std::span<const uint8_t> content) {
    Flush();
    Record(wire_, type, content.first(std::min(content.size(), kMaxCiphertext)));
  }
  // Hands the wire bytes to the client; false once the client has failed.
  bool Deliver() {
    Flush();
    e_.Feed(wire_);
    wire_.clear();
    return e_.Process().IsNil();
  }

  // Runs the script over the standard messages (next() builds the next
  // one and returns false when none is left; post() runs opcode 5).
  template <class Next, class Post>
  bool Run(Script& s, Next next, Post post) {
    while (!s.Done()) {
      const uint8_t op = s.U8() % 8;
      switch (op) {
        case 0: case 1: case 2: {
          std::span<const uint8_t> arg = op ? s.Operand() : std::span<const uint8_t>();
          if (!next(op, arg)) break;
          break;
        }
        case 3: Handshake(s.Operand()); break;
        case 4: {
          std::span<const uint8_t> arg = s.Operand();
          if (!arg.empty()) {
            Flush();
            Seal(arg[0], arg.subspan(1).first(std::min(arg.size() - 1, kMaxPlaintext)));
          }
          break;
        }
        case 5: post(s.U8()); break;
        case 6: {
          std::span<const uint8_t> arg = s.Operand();
          if (!arg.empty()) Plain(arg[0], arg.subspan(1));
          break;
        }
        case 7:
          if (!Deliver()) return false;
          break;
      }
    }
    while (next(0, {})) {
    }
    return Deliver();
  }

  // After the handshake: application data both ways and the close.
  void Finish() {
    if (!e_.HandshakeComplete()) return;
    static const uint8_t kPing[] = {'p', 'i', 'n', 'g'};
    (void)e_.Write(kPing);
    uint8_t buf[256];
    (void)e_.Read(buf);
    (void)e_.CloseNotify();
    (void)e_.ConnState();
  }

 protected:
  Engine& e_;
  size_t chunk_;
  Transcript transcript_;
  std::vector<uint8_t> pending_, wire_;
};

class Server13 final : public ServerBase {
 public:
  Server13(Engine& e, size_t chunk, const SuiteInfo& suite) : ServerBase(e, chunk), suite_(suite) {
    transcript_.SetHash(suite.Md());
  }
  void Seal(uint8_t type, std::span<const uint8_t> content) override {
    if (!out_.Active()) return Record(wire_, type, content);
    size_t h = wire_.size();
    size_t len = content.size() + 1 + RecordCipher::kTagLen;
    wire_.resize(h + 5 + len);
    uint8_t* p = wire_.data() + h;
    p[0] = 23, p[1] = 3, p[2] = 3, p[3] = static_cast<uint8_t>(len >> 8), p[4] = static_cast<uint8_t>(len);
    std::memcpy(p + 5, content.data(), content.size());
    p[5 + content.size()] = type;
    out_.Seal(std::span<const uint8_t>(p, 5), std::span<uint8_t>(p + 5, content.size() + 1), p + 5 + content.size() + 1);
  }

  void Run(std::span<const uint8_t> in) {
    Script s(in);
    const uint8_t flags = s.U8();
    const EVP_MD* md = suite_.Md();
    const size_t hash_len = static_cast<size_t>(EVP_MD_get_size(md));
    static const uint8_t kServerPriv[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    auto server_key = X25519KeyFromPrivate(kServerPriv);
    const KeyShareKey* client_key = e_.State().FindKey(kX25519);
    if (!server_key || !client_key) abort();
    auto shared = KeyShareSecret(*server_key, client_key->Public);
    if (!shared) abort();

    transcript_.Add(e_.State().Hello.Raw);
    std::vector<uint8_t> sh;
    ByteWriter w(sh);
    w.U8(2);
    size_t body = w.Begin(3);
    w.U16(0x0303);
    for (int i = 0; i < 32; i++) w.U8(static_cast<uint8_t>(0x40 + i));
    size_t sid = w.Begin(1);
    w.Bytes(e_.State().Hello.SessionId);
    w.End(sid);
    w.U16(suite_.Id);
    w.U8(0);
    size_t exts = w.Begin(2);
    w.U16(kExtSupportedVersions);
    w.U16(2);
    w.U16(kVersionTLS13);
    w.U16(kExtKeyShare);
    size_t ks = w.Begin(2);
    w.U16(kX25519);
    size_t key = w.Begin(2);
    w.Bytes(server_key->Public);
    w.End(key);
    w.End(ks);
    w.End(exts);
    w.End(body);
    Handshake(sh);
    Flush();
    if (flags & 4) {
      static const uint8_t kCCS[1] = {1};
      Record(wire_, 20, kCCS);
    }

    std::vector<uint8_t> early = HkdfExtract(md, {}, {});
    std::vector<uint8_t> empty_hash = HashOf(md, {});
    std::vector<uint8_t> hs = HkdfExtract(md, DeriveSecret(md, early, "derived", empty_hash), *shared);
    std::vector<uint8_t> s_hs = DeriveSecret(md, hs, "s hs traffic", transcript_.Sum());
    out_.SetTrafficSecret(suite_, s_hs);
    std::vector<uint8_t> s_ap;

    // EncryptedExtensions, [CertificateRequest], Certificate,
    // CertificateVerify, Finished.
    int step = 0;
    const bool request_cert = flags & 8, alpn = flags & 16;
    auto next = [&](int op, std::span<const uint8_t> arg) -> bool {
      if (step == 1 && !request_cert) step = 2;
      std::vector<uint8_t> msg;
      switch (step) {
        case 0: {
          std::vector<uint8_t> b;
          ByteWriter x(b);
          size_t l = x.Begin(2);
          if (alpn) {
            x.U16(kExtALPN);
            size_t e = x.Begin(2);
            size_t list = x.Begin(2);
            x.U8(2), x.U8('h'), x.U8('2');
            x.End(list);
            x.End(e);
          }
          x.End(l);
          msg = HandshakeMsg(8, b);
          break;
        }
        case 1: {
          static const uint8_t kBody[] = {0, 0, 8, 0, 0x0D, 0, 4, 0, 2, 4, 3};
          msg = HandshakeMsg(13, kBody);
          break;
        }
        case 2: msg = HandshakeMsg(11, CertificateBody(true)); break;
        case 3: {
          std::vector<uint8_t> tbs(64, 0x20);
          static const char kContext[] = "TLS 1.3, server CertificateVerify";
          tbs.insert(tbs.end(), kContext, kContext + sizeof kContext);  // the NUL included
          std::vector<uint8_t> h = transcript_.Sum();
          tbs.insert(tbs.end(), h.begin(), h.end());
          std::vector<uint8_t> sig = SignSha256(Chain().pki.leaf.key, tbs);
          std::vector<uint8_t> b;
          ByteWriter x(b);
          x.U16(0x0403);
          size_t l = x.Begin(2);
          x.Bytes(sig);
          x.End(l);
          msg = HandshakeMsg(15, b);
          break;
        }
        case 4:
          msg = HandshakeMsg(20, HmacSum(md, HkdfExpandLabel(md, s_hs, "finished", {}, hash_len), transcript_.Sum()));
          break;
        default: return false;
      }
      ++step;
      if (op == 1) FlipBytes(msg, arg);
      if (op == 2) AppendBytes(msg, arg);
      Handshake(msg);
      if (step == 5) {
        // Everything after the server's Finished goes under the
        // application traffic keys.
        Flush();
        std::vector<uint8_t> master = HkdfExtract(md, DeriveSecret(md, hs, "derived", empty_hash), {});
        s_ap = DeriveSecret(md, master, "s ap traffic", transcript_.Sum());
        out_.SetTrafficSecret(suite_, s_ap);
      }
      return true;
    };
    auto post = [&](uint8_t arg) {
      const uint8_t body[1] = {static_cast<uint8_t>(arg & 1)};
      Handshake(HandshakeMsg(24, body));
      Flush();
      if (!s_ap.empty()) {
        s_ap = HkdfExpandLabel(md, s_ap, "traffic upd", {}, hash_len);
        out_.SetTrafficSecret(suite_, s_ap);
      }
    };
    if (ServerBase::Run(s, next, post)) Finish();
  }

 private:
  const SuiteInfo& suite_;
  RecordCipher out_;
};

void FullTLS13(std::span<const uint8_t> in) {
  Config c = testing::TrustingConfig(const_cast<testing::Pki&>(Chain().pki));
  const uint8_t flags = in.empty() ? 0 : in[0];
  Engine e(c, flags & 32 ? HelloFirefox_105 : HelloChrome_106);
  if (e.Start()) return;
  e.ConsumeOutput(e.Output().size());
  const SuiteInfo* suite = TLS13Suite(0x1301 + flags % 3);
  Server13 server(e, size_t{16384} >> (flags >> 6) * 3, *suite);
  server.Run(in);
}

class Server12 final : public ServerBase {
 public:
  Server12(Engine& e, size_t chunk, const SuiteInfo12& suite) : ServerBase(e, chunk), suite_(suite) {
    transcript_.SetHash(suite.Prf());
  }
  void Seal(uint8_t type, std::span<const uint8_t> content) override {
    if (!out_) return Record(wire_, type, content);
    out_->Seal(type, content, wire_);
  }

  void Run(std::span<const uint8_t> in) {
    Script s(in);
    const uint8_t flags = s.U8();
    const ClientHelloMsg& hello = e_.State().Hello;
    auto offered = [&](uint16_t ext) { return hello.Find(ext) != nullptr; };
    const bool ems = (flags & 4) && offered(kExtExtendedMasterSecret);
    const bool etm = (flags & 8) && offered(0x0016);
    const bool status = (flags & 16) && offered(kExtStatusRequest);
    const bool alpn = (flags & 32) && offered(kExtALPN);
    const bool request_cert = flags & 64;
    static const uint8_t kServerPriv[32] = {3, 1, 4, 1, 5, 9, 2, 6};
    auto server_key = X25519KeyFromPrivate(kServerPriv);
    if (!server_key) abort();
    std::array<uint8_t, 32> server_random;
    for (int i = 0; i < 32; i++) server_random[i] = static_cast<uint8_t>(0x20 + i);
    transcript_.Add(hello.Raw);

    std::vector<uint8_t> master;
    // ServerHello, Certificate, [CertificateStatus], ServerKeyExchange,
    // [CertificateRequest], ServerHelloDone, ChangeCipherSpec, Finished.
    int step = 0;
    auto next = [&](int op, std::span<const uint8_t> arg) -> bool {
      if (step == 2 && !status) step = 3;
      if (step == 4 && !request_cert) step = 5;
      std::vector<uint8_t> msg;
      switch (step) {
        case 0: {
          std::vector<uint8_t> b;
          ByteWriter w(b);
          w.U16(0x0303);
          w.Bytes(server_random);
          w.U8(0);
          w.U16(suite_.Id);
          w.U8(0);
          size_t exts = w.Begin(2);
          if (offered(kExtRenegotiationInfo)) w.U16(kExtRenegotiationInfo), w.U16(1), w.U8(0);
          if (ems) w.U16(kExtExtendedMasterSecret), w.U16(0);
          if (etm) w.U16(0x0016), w.U16(0);
          if (status) w.U16(kExtStatusRequest), w.U16(0);
          if (alpn) w.U16(kExtALPN), w.U16(5), w.U16(3), w.U8(2), w.U8('h'), w.U8('2');
          w.End(exts);
          msg = HandshakeMsg(2, b);
          break;
        }
        case 1: msg = HandshakeMsg(11, CertificateBody(false)); break;
        case 2: {
          static const uint8_t kBody[] = {1, 0, 0, 4, 0x30, 0x02, 0x0A, 0x01};  // OCSP, any bytes
          msg = HandshakeMsg(22, kBody);
          break;
        }
        case 3: {
          std::vector<uint8_t> params;
          ByteWriter w(params);
          w.U8(3);
          w.U16(kX25519);
          size_t p = w.Begin(1);
          w.Bytes(server_key->Public);
          w.End(p);
          std::vector<uint8_t> tbs(hello.Random.begin(), hello.Random.end());
          tbs.insert(tbs.end(), server_random.begin(), server_random.end());
          tbs.insert(tbs.end(), params.begin(), params.end());
          std::vector<uint8_t> sig = SignSha256(Chain().pki.leaf.key, tbs);
          w.U16(0x0403);
          size_t l = w.Begin(2);
          w.Bytes(sig);
          w.End(l);
          msg = HandshakeMsg(12, params);
          break;
        }
        case 4: {
          static const uint8_t kBody[] = {2, 1, 64, 0, 2, 4, 3, 0, 0};
          msg = HandshakeMsg(13, kBody);
          break;
        }
        case 5: msg = HandshakeMsg(14, {}); break;
        case 6: {
          // The client's answer decides the keys: its flight goes out now.
          ++step;
          if (!Deliver() || !ReadClientFlight(*server_key, server_random, ems, etm, master)) return false;
          std::vector<uint8_t> ccs = {1};
          if (op == 1) FlipBytes(ccs, arg);
          if (op == 2) ccs.insert(ccs.end(), arg.begin(), arg.end());
          Plain(20, ccs);
          out_ = std::move(pending_out_);
          return true;
        }
        case 7:
          msg = HandshakeMsg(20, Prf12(suite_.Prf(), master, "server finished", transcript_.Sum(), 12));
          break;
        default: return false;
      }
      ++step;
      if (op == 1) FlipBytes(msg, arg);
      if (op == 2) AppendBytes(msg, arg);
      Handshake(msg);
      return true;
    };
    auto post = [&](uint8_t) { Handshake(HandshakeMsg(0, {})); };
    if (ServerBase::Run(s, next, post)) Finish();
  }

 private:
  // Reads the client's handshake messages up to its ChangeCipherSpec, and
  // derives the keys from its ClientKeyExchange.
  bool ReadClientFlight(const KeyShareKey& server_key, const std::array<uint8_t, 32>& server_random, bool ems,
                        bool etm, std::vector<uint8_t>& master) {
    std::vector<uint8_t> out(e_.Output().begin(), e_.Output().end());
    e_.ConsumeOutput(out.size());
    std::vector<uint8_t> hs;
    for (size_t at = 0; at + 5 <= out.size();) {
      size_t len = size_t{out[at + 3]} << 8 | out[at + 4];
      if (at + 5 + len > out.size()) return false;
      if (out[at] == 20) break;
      if (out[at] == 22) hs.insert(hs.end(), out.begin() + at + 5, out.begin() + at + 5 + len);
      at += 5 + len;
    }
    std::vector<uint8_t> pms;
    for (size_t at = 0; at + 4 <= hs.size();) {
      size_t len = size_t{hs[at + 1]} << 16 | size_t{hs[at + 2]} << 8 | hs[at + 3];
      if (at + 4 + len > hs.size()) return false;
      std::span<const uint8_t> msg(hs.data() + at, 4 + len);
      transcript_.Add(msg);
      if (msg[0] == 16 && len >= 1) {
        auto shared = KeyShareSecret(server_key, msg.subspan(5));
        if (!shared) return false;
        pms = std::move(*shared);
      }
      at += 4 + len;
    }
    if (pms.empty()) return false;
    const EVP_MD* md = suite_.Prf();
    const auto& client_random = e_.State().Hello.Random;
    std::vector<uint8_t> randoms(client_random.begin(), client_random.end());
    randoms.insert(randoms.end(), server_random.begin(), server_random.end());
    master = ems ? Prf12(md, pms, "extended master secret", transcript_.Sum(), 48)
                 : Prf12(md, pms, "master secret", randoms, 48);
    std::vector<uint8_t> verify = Prf12(md, master, "client finished", transcript_.Sum(), 12);
    transcript_.Add(HandshakeMsg(20, verify));
    std::vector<uint8_t> seed(server_random.begin(), server_random.end());
    seed.insert(seed.end(), client_random.begin(), client_random.end());
    const size_t mac = suite_.MacLen, klen = suite_.KeyLen, iv = suite_.FixedIVLen;
    std::vector<uint8_t> kb = Prf12(md, master, "key expansion", seed, 2 * (mac + klen + iv));
    std::span<const uint8_t> b(kb);
    pending_out_ = std::make_unique<RecordCipher12>(suite_, b.subspan(2 * mac + klen, klen),
                                                    b.subspan(2 * (mac + klen) + iv, iv), b.subspan(mac, mac),
                                                    etm && suite_.Kind == Protection::kCBC);
    return true;
  }

  const SuiteInfo12& suite_;
  std::unique_ptr<RecordCipher12> out_, pending_out_;
};

void FullTLS12(std::span<const uint8_t> in) {
  Config c = testing::TrustingConfig(const_cast<testing::Pki&>(Chain().pki));
  Engine e(c, HelloAndroid_11);
  if (e.Start()) return;
  e.ConsumeOutput(e.Output().size());
  std::vector<const SuiteInfo12*> suites;
  for (uint16_t id : e.State().Hello.CipherSuites) {
    const SuiteInfo12* s = TLS12Suite(id);
    if (s && s->ECDSA && !s->RSAKex) suites.push_back(s);
  }
  if (suites.empty()) abort();
  const uint8_t flags = in.empty() ? 0 : in[0];
  Server12 server(e, size_t{16384} >> (flags >> 7) * 6, *suites[flags % suites.size()]);
  server.Run(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SeedRandom(std::span<const uint8_t>(data, size));
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: PlainRecords(in); break;
    case 1: EncryptedFlight(in); break;
    case 2: Standalone(in); break;
    case 3: TLS12Flight(in); break;
    case 4: TLS12Records(in); break;
    case 5: FullTLS13(in); break;
    case 6: FullTLS12(in); break;
  }
  return 0;
}
