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
//      encrypt-then-MAC) with fixed keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/component/tls/uclient/engine.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: PlainRecords(in); break;
    case 1: EncryptedFlight(in); break;
    case 2: Standalone(in); break;
    case 3: TLS12Flight(in); break;
    case 4: TLS12Records(in); break;
  }
  return 0;
}
