// TLS 1.2 handshakes of the engine against OpenSSL's server through memory:
// the TLS 1.2-only presets and TLS 1.3 presets meeting a 1.2-only server,
// every suite family, RSA and ECDSA certificates, and the refusals
// (downgrade marker, tampered Finished, suites offered for shape only).
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <functional>

#include "core/component/tls/uclient/client_hello.h"
#include "core/component/tls/uclient/engine.h"
#include "core/component/tls/uclient/engine_internal.h"
#include "core/component/tls/uclient/test_peer.h"

namespace core::tls::uclient {
namespace {

using testing::MemServer;
using testing::Pki;
using testing::TrustingConfig;

// Pins the server to TLS 1.2 and, when given, to an OpenSSL cipher list.
void ServeTLS12(MemServer& server, const char* ciphers = nullptr) {
  SSL_set_min_proto_version(server.ssl(), TLS1_2_VERSION);
  SSL_set_max_proto_version(server.ssl(), TLS1_2_VERSION);
  if (ciphers) SSL_set_cipher_list(server.ssl(), ciphers);
}

// Sends 1 MiB through the server's echo and checks it comes back intact.
void EchoOneMiB(MemServer& server, Engine& e) {
  std::vector<uint8_t> data(1 << 20);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  auto got = server.EchoRoundTrip(e, data);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST(EngineTLS12, HandshakeAndEchoOneMiB) {
  struct Case {
    const ClientHelloID* id;
    const char* leaf;     // key type
    const char* ciphers;  // OpenSSL's name for the one suite it may pick
    uint16_t suite;
  } cases[] = {
      {&HelloAndroid_11, "p256", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B},
      {&HelloAndroid_11, "rsa", "ECDHE-RSA-AES256-GCM-SHA384", 0xC030},
      {&HelloAndroid_11, "rsa", "ECDHE-RSA-CHACHA20-POLY1305", 0xCCA8},
      {&HelloAndroid_11, "p384", "ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9},
      {&HelloAndroid_11, "rsa", "ECDHE-RSA-AES128-SHA", 0xC013},
      {&Hello360_7_5, "rsa", "ECDHE-RSA-AES256-SHA", 0xC014},
      {&Hello360_7_5, "p256", "ECDHE-ECDSA-AES256-SHA", 0xC00A},
      {&Hello360_7_5, "p256", "ECDHE-ECDSA-AES128-SHA", 0xC009},
      {&Hello360_7_5, "rsa", "ECDHE-RSA-AES128-SHA256", 0xC027},
      {&Hello360_7_5, "p384", "ECDHE-ECDSA-AES128-SHA256", 0xC023},
      // RSA key exchange.
      {&HelloAndroid_11, "rsa", "AES128-GCM-SHA256", 0x009C},
      {&HelloChrome_106, "rsa", "AES256-GCM-SHA384", 0x009D},
      {&Hello360_7_5, "rsa", "AES256-SHA", 0x0035},
      {&Hello360_7_5, "rsa", "AES128-SHA256", 0x003C},
      {&HelloChrome_106, "p256", nullptr, 0xC02B},
      {&HelloChrome_106, "rsa", "ECDHE-RSA-AES128-SHA", 0xC013},
      {&HelloFirefox_105, "rsa", nullptr, 0xC02F},
      {&HelloSafari_16_0, "p256", nullptr, 0xC02C},
      {&HelloRandomized(), "p256", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id->Str() + " " + c.leaf + " " + (c.ciphers ? c.ciphers : "default"));
    Pki pki(c.leaf);
    MemServer server(pki.leaf);
    ServeTLS12(server, c.ciphers);
    Engine e(TrustingConfig(pki), *c.id);
    if (c.id == &HelloRandomized()) {
      // The randomized preset drops suites at random, seeded once per process:
      // this case only means something when the draw kept the server's suite.
      ASSERT_FALSE(e.BuildHandshakeState());
      const auto& offered = e.State().Hello.CipherSuites;
      if (std::find(offered.begin(), offered.end(), c.suite) == offered.end()) {
        std::printf("randomized hello of this process does not offer %04x; case not run\n", c.suite);
        continue;
      }
    }
    Error err = server.Handshake(e);
    ASSERT_FALSE(err) << err.Message();
    ConnectionState cs = e.ConnState();
    EXPECT_EQ(cs.Version, kVersionTLS12);
    EXPECT_EQ(cs.CipherSuite, c.suite);
    EXPECT_EQ(SSL_get_current_cipher(server.ssl()) ? SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(server.ssl())) : 0,
              c.suite);
    // The extended master secret is used whenever the hello offered it.
    bool ems_offered = e.State().Hello.Find(kExtExtendedMasterSecret) != nullptr;
    EXPECT_EQ(SSL_get_extms_support(server.ssl()) == 1, ems_offered);
    EchoOneMiB(server, e);
  }
}

// Every preset meets a server that speaks TLS 1.2 only, with either key.
TEST(EngineTLS12, EveryPresetConnectsToATLS12Server) {
  const ClientHelloID* presets[] = {&HelloChrome_106, &HelloFirefox_105, &HelloSafari_16_0,  &HelloIOS_14,
                                    &HelloAndroid_11, &HelloEdge_85,     &Hello360_7_5,      &HelloQQ_11_1,
                                    &HelloRandomized()};
  for (const char* leaf : {"p256", "rsa"}) {
    Pki pki(leaf);
    for (const ClientHelloID* id : presets) {
      SCOPED_TRACE(id->Str() + " " + leaf);
      MemServer server(pki.leaf);
      ServeTLS12(server);
      Engine e(TrustingConfig(pki), *id);
      Error err = server.Handshake(e);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(e.ConnState().Version, kVersionTLS12);
      // The server picks h2 when it is offered (360 offers spdy and http/1.1).
      const Extension* alpn = e.State().Hello.Find(kExtALPN);
      auto offered = alpn ? *ParseALPNBody(alpn->Data) : std::vector<std::string>{};
      bool h2 = std::find(offered.begin(), offered.end(), "h2") != offered.end();
      EXPECT_EQ(e.ConnState().NegotiatedProtocol, h2 ? "h2" : alpn ? "http/1.1" : "");
      const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
      ASSERT_FALSE(e.Write(ping));
      ASSERT_FALSE(server.Pump(e));
      server.Echo();
      ASSERT_FALSE(server.Pump(e));
      EXPECT_TRUE(std::equal(e.Input().begin(), e.Input().end(), ping.begin(), ping.end()));
    }
  }
}

// Each curve a TLS 1.2 hello offers can carry the key exchange.
TEST(EngineTLS12, EveryOfferedCurve) {
  struct Case {
    const ClientHelloID* id;
    const char* group;
    int nid;
  } cases[] = {
      {&HelloAndroid_11, "X25519", NID_X25519},     {&HelloAndroid_11, "P-256", NID_X9_62_prime256v1},
      {&HelloAndroid_11, "P-384", NID_secp384r1},   {&Hello360_7_5, "P-256", NID_X9_62_prime256v1},
      {&Hello360_7_5, "P-384", NID_secp384r1},      {&Hello360_7_5, "P-521", NID_secp521r1},
      {&HelloChrome_106, "P-384", NID_secp384r1},
  };
  Pki pki;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id->Str() + " " + c.group);
    MemServer server(pki.leaf, c.group);
    ServeTLS12(server);
    Engine e(TrustingConfig(pki), *c.id);
    Error err = server.Handshake(e);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(SSL_get_shared_group(server.ssl(), 0), c.nid);
  }
}

TEST(EngineTLS12, ALPNAndSessionTicket) {
  // 360 offers session_ticket and four ALPN names; OpenSSL answers with a
  // NewSessionTicket (read and dropped) and picks http/1.1.
  Pki pki("rsa");
  MemServer server(pki.leaf);
  ServeTLS12(server);
  Engine e(TrustingConfig(pki), Hello360_7_5);
  Error err = server.Handshake(e);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(e.ConnState().NegotiatedProtocol, "http/1.1");
  EXPECT_EQ(e.ConnState().CipherSuite, 0xC014);
}

TEST(EngineTLS12, EncryptThenMacWhenOffered) {
  // No preset offers encrypt_then_mac; a caller may add it to the hello.
  for (const char* ciphers : {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA256"}) {
    SCOPED_TRACE(ciphers);
    Pki pki("rsa");
    MemServer server(pki.leaf);
    ServeTLS12(server, ciphers);
    Engine e(TrustingConfig(pki), Hello360_7_5);
    ASSERT_FALSE(e.BuildHandshakeState());
    e.State().Hello.SetExtension(0x0016, {});
    ASSERT_FALSE(e.BuildHandshakeState());
    Error err = server.Handshake(e);
    ASSERT_FALSE(err) << err.Message();
    // One byte: IV, ciphertext block, then the MAC outside the encryption
    // (MAC-then-encrypt would need two blocks and no trailing MAC).
    ASSERT_FALSE(e.Write(std::vector<uint8_t>{7}));
    EXPECT_EQ(e.Output().size(), kRecordHeader + 16 + 16 + TLS12Suite(e.ConnState().CipherSuite)->MacLen);
    ASSERT_FALSE(server.Pump(e));
    server.Echo();
    ASSERT_FALSE(server.Pump(e));
    ASSERT_EQ(e.Input().size(), 1u);
    e.ConsumeInput(1);
    EchoOneMiB(server, e);
  }
}

TEST(EngineTLS12, RefusesBadCertificates) {
  Pki pki, other;
  for (Config c : {TrustingConfig(pki, "other.example"), TrustingConfig(other)}) {
    MemServer server(pki.leaf);
    ServeTLS12(server);
    Engine e(c, HelloAndroid_11);
    Error err = server.Handshake(e);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
  }
}

// The client offered TLS 1.3, and someone in between removed it from the
// hello: the server (which speaks 1.3) answers with 1.2 and the downgrade
// marker in its random, and the client stops. A client that never offered
// 1.3 takes the same marked answer.
TEST(EngineTLS12, DowngradeMarkerIsRefused) {
  Pki pki;
  struct Case {
    const ClientHelloID* id;
    bool strip;  // take supported_versions out of the hello on the way
    uint16_t version;  // 0: the client refuses the downgrade
  } cases[] = {
      {&HelloChrome_106, true, 0},  {&HelloFirefox_105, true, 0},         {&HelloSafari_16_0, true, 0},
      {&HelloChrome_106, false, kVersionTLS13}, {&HelloAndroid_11, false, kVersionTLS12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id->Str() + (c.strip ? " stripped" : ""));
    MemServer server(pki.leaf);
    SSL_set_min_proto_version(server.ssl(), TLS1_2_VERSION);
    Engine e(TrustingConfig(pki), *c.id);
    ASSERT_FALSE(e.Start());
    std::vector<uint8_t> out(e.Output().begin(), e.Output().end());
    e.ConsumeOutput(out.size());
    if (c.strip) {
      auto ch = ParseClientHello(std::span(out).subspan(kRecordHeader));
      ASSERT_TRUE(ch.ok());
      ch->RemoveExtension(kExtSupportedVersions);
      ch->Marshal();
      out = {kHandshake, 3, 1, static_cast<uint8_t>(ch->Raw.size() >> 8), static_cast<uint8_t>(ch->Raw.size())};
      out.insert(out.end(), ch->Raw.begin(), ch->Raw.end());
    }
    server.ServerFeed(out);
    SSL_do_handshake(server.ssl());
    e.Feed(server.ServerDrain());
    Error err = e.Process();
    for (int i = 0; i < 5 && !err && !e.HandshakeComplete(); i++) err = server.Pump(e);
    if (c.version == 0) {
      ASSERT_TRUE(err.Is(ErrDowngradeDetected)) << err.Message();
      EXPECT_FALSE(e.HandshakeComplete());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(e.ConnState().Version, c.version);
    if (c.version == kVersionTLS12) {
      // The marker was there: only the offer decides.
      uint8_t random[32];
      SSL_get_server_random(server.ssl(), random, sizeof(random));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(random + 24), 7), "DOWNGRD");
    }
  }
}

// Runs the handshake by hand up to the server's last flight (ChangeCipherSpec
// and its encrypted Finished), flips one byte of the Finished record, and
// gives it to the client.
TEST(EngineTLS12, TamperedFinishedIsRefused) {
  struct Case {
    const ClientHelloID* id;
    const char* ciphers;
    size_t from_end;  // which byte of the Finished record
  } cases[] = {
      {&HelloAndroid_11, "ECDHE-ECDSA-AES128-GCM-SHA256", 1},  {&HelloAndroid_11, "ECDHE-ECDSA-AES128-GCM-SHA256", 20},
      {&HelloAndroid_11, "ECDHE-ECDSA-AES128-GCM-SHA256", 35}, {&HelloAndroid_11, "ECDHE-ECDSA-CHACHA20-POLY1305", 10},
      {&Hello360_7_5, "ECDHE-ECDSA-AES128-SHA", 1},            {&Hello360_7_5, "ECDHE-ECDSA-AES128-SHA", 30},
      {&Hello360_7_5, "ECDHE-ECDSA-AES128-SHA", 60},
  };
  Pki pki;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id->Str() + " " + c.ciphers + " byte " + std::to_string(c.from_end) + " from the end");
    for (bool tamper : {false, true}) {
      MemServer server(pki.leaf);
      ServeTLS12(server, c.ciphers);
      Engine e(TrustingConfig(pki), *c.id);
      ASSERT_FALSE(e.Start());
      e.Feed(server.Exchange(e));
      ASSERT_FALSE(e.Process());
      std::vector<uint8_t> last = server.Exchange(e);
      // [NewSessionTicket,] ChangeCipherSpec, then the Finished record.
      size_t at = 0, prev = 0;
      while (at + kRecordHeader <= last.size()) {
        prev = at;
        at += kRecordHeader + (size_t{last[at + 3]} << 8 | last[at + 4]);
      }
      ASSERT_EQ(at, last.size());
      ASSERT_GT(last.size() - prev, kRecordHeader + c.from_end);
      ASSERT_EQ(last[prev - 6], kChangeCipherSpec);
      if (tamper) last[last.size() - c.from_end] ^= 0x01;
      e.Feed(last);
      Error err = e.Process();
      if (!tamper) {
        EXPECT_FALSE(err) << err.Message();
        EXPECT_TRUE(e.HandshakeComplete());
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "tls: invalid record (bad MAC)");
      EXPECT_FALSE(e.HandshakeComplete());
      EXPECT_TRUE(e.Write(std::vector<uint8_t>{1}));
    }
  }
}

// Suites a preset lists only to look like the browser: a server that picks
// one gets a clean handshake failure, never a half-made connection.
TEST(EngineTLS12, ShapeOnlySuitesFailCleanly) {
  struct Case {
    const ClientHelloID* id;
    const char* leaf;
    const char* ciphers;
  } cases[] = {
      {&Hello360_7_5, "rsa", "DHE-RSA-AES128-SHA"},
      {&Hello360_7_5, "rsa", "DHE-RSA-AES256-SHA256"},
      {&Hello360_7_5, "rsa", "AES256-SHA256"},
      {&Hello360_7_5, "rsa", "DHE-RSA-AES128-SHA256"},
      {&HelloIOS_14, "rsa", "ECDHE-RSA-AES256-SHA384"},
      {&HelloIOS_14, "p256", "ECDHE-ECDSA-AES256-SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id->Str()) + " " + c.ciphers);
    Pki pki(c.leaf);
    MemServer server(pki.leaf);
    ServeTLS12(server, c.ciphers);
    SSL_set_security_level(server.ssl(), 0);
    SSL_set_dh_auto(server.ssl(), 1);
    Engine e(TrustingConfig(pki), *c.id);
    Error err = server.Handshake(e);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tls: server chose a cipher suite this client cannot use");
    EXPECT_FALSE(e.HandshakeComplete());
    // The handshake_failure alert is the last thing queued.
    auto out = e.Output();
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ(out[out.size() - 7], kAlert);
    EXPECT_EQ(out[out.size() - 1], 40);
  }
}

// Where a handshake message of the given type starts in a plaintext flight
// (records of whole messages, as OpenSSL writes them); npos when absent.
size_t FindMessage(const std::vector<uint8_t>& flight, uint8_t type) {
  for (size_t rec = 0; rec + kRecordHeader <= flight.size();) {
    size_t len = size_t{flight[rec + 3]} << 8 | flight[rec + 4];
    for (size_t m = rec + kRecordHeader; flight[rec] == kHandshake && m + 4 <= rec + kRecordHeader + len;) {
      if (flight[m] == type) return m;
      m += 4 + (size_t{flight[m + 1]} << 16 | size_t{flight[m + 2]} << 8 | flight[m + 3]);
    }
    rec += kRecordHeader + len;
  }
  return std::string::npos;
}

// One change to the server's first flight (ServerHello to ServerHelloDone)
// on its way to the client, and the error it must cause.
TEST(EngineTLS12, TamperedServerFlightIsRefused) {
  // Offsets inside the ServerHello, after its 4-byte header.
  auto sh_suite = [](std::vector<uint8_t>& f, size_t sh) { return sh + 4 + 2 + 32 + 1 + f[sh + 4 + 34]; };
  auto sh_ext = [&](std::vector<uint8_t>& f, size_t sh, uint16_t type) -> size_t {
    size_t at = sh_suite(f, sh) + 2 + 1 + 2;
    size_t end = sh + 4 + (size_t{f[sh + 2]} << 8 | f[sh + 3]);
    while (at + 4 <= end) {
      uint16_t t = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
      if (t == type) return at + 4;
      at += 4 + (size_t{f[at + 2]} << 8 | f[at + 3]);
    }
    return std::string::npos;
  };
  // Flips the ServerKeyExchange byte that lies n bytes before its end.
  auto flip_ske_from_end = [](size_t n) {
    return [n](std::vector<uint8_t>& f) {
      size_t ske = FindMessage(f, kServerKeyExchange);
      size_t len = size_t{f[ske + 2]} << 8 | f[ske + 3];
      f[ske + 4 + len - n] ^= 1;
      return true;
    };
  };
  struct Case {
    const char* name;
    const char* leaf;
    std::function<bool(std::vector<uint8_t>&)> mutate;  // false: the flight lacks what it changes
    const char* want;
  };
  const Case cases[] = {
      {"suite not offered", "p256",
       [&](std::vector<uint8_t>& f) {
         size_t sh = FindMessage(f, 2);
         size_t at = sh_suite(f, sh);
         f[at] = 0x00, f[at + 1] = 0x39;
         return true;
       },
       "tls: server chose an unconfigured cipher suite"},
      {"compression", "p256",
       [&](std::vector<uint8_t>& f) {
         f[sh_suite(f, FindMessage(f, 2)) + 2] = 1;
         return true;
       },
       "tls: server selected unsupported compression format"},
      {"non-empty renegotiation_info", "p256",
       [&](std::vector<uint8_t>& f) {
         size_t at = sh_ext(f, FindMessage(f, 2), kExtRenegotiationInfo);
         if (at == std::string::npos) return false;
         f[at] = 1;
         return true;
       },
       "tls: initial handshake had non-empty renegotiation extension"},
      {"ECDSA key exchange signature", "p256", flip_ske_from_end(5), "tls: invalid signature by the server certificate"},
      {"RSA key exchange signature", "rsa", flip_ske_from_end(1), "tls: invalid signature by the server certificate"},
      {"server's ECDHE point", "rsa",
       [](std::vector<uint8_t>& f) {
         f[FindMessage(f, kServerKeyExchange) + 4 + 4 + 10] ^= 1;
         return true;
       },
       "tls: invalid signature by the server certificate"},
      {"curve not offered", "p256",
       [](std::vector<uint8_t>& f) {
         f[FindMessage(f, kServerKeyExchange) + 4 + 2] = 0x19;  // secp521r1
         return true;
       },
       "tls: server selected unsupported curve"},
      {"signature scheme not offered", "rsa",
       [](std::vector<uint8_t>& f) {
         size_t ske = FindMessage(f, kServerKeyExchange);
         size_t sig = ske + 4 + 4 + f[ske + 4 + 3];
         f[sig] = 0x08, f[sig + 1] = 0x07;  // ed25519
         return true;
       },
       "tls: certificate used with invalid signature algorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki(c.leaf);
    MemServer server(pki.leaf);
    ServeTLS12(server);
    Engine e(TrustingConfig(pki), HelloAndroid_11);
    ASSERT_FALSE(e.Start());
    std::vector<uint8_t> flight = server.Exchange(e);
    ASSERT_NE(FindMessage(flight, kServerKeyExchange), std::string::npos);
    ASSERT_TRUE(c.mutate(flight));
    e.Feed(flight);
    Error err = e.Process();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(e.HandshakeComplete());
  }
}

// A TLS 1.2 server's warning alerts do not end the handshake; an endless
// stream of them does.
TEST(EngineTLS12, WarningAlerts) {
  Pki pki;
  MemServer server(pki.leaf);
  ServeTLS12(server);
  // The server does not know the name: a warning before its ServerHello.
  int (*warn)(SSL*, int*, void*) = [](SSL*, int*, void*) { return SSL_TLSEXT_ERR_ALERT_WARNING; };
  SSL_CTX_set_tlsext_servername_callback(SSL_get_SSL_CTX(server.ssl()), warn);
  Engine e(TrustingConfig(pki), HelloAndroid_11);
  ASSERT_FALSE(e.Start());
  std::vector<uint8_t> flight = server.Exchange(e);
  const std::vector<uint8_t> unrecognized_name = {kAlert, 3, 3, 0, 2, 1, 112};
  ASSERT_NE(std::search(flight.begin(), flight.end(), unrecognized_name.begin(), unrecognized_name.end()),
            flight.end());
  e.Feed(flight);
  Error err = e.Process();
  for (int i = 0; i < 5 && !err && !e.HandshakeComplete(); i++) err = server.Pump(e);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(e.HandshakeComplete());
  EXPECT_EQ(e.ConnState().Version, kVersionTLS12);

  Engine flooded(TrustingConfig(pki), HelloAndroid_11);
  ASSERT_FALSE(flooded.Start());
  const uint8_t warning[7] = {kAlert, 3, 3, 0, 2, 1, 112};
  for (int i = 0; i < 6; i++) flooded.Feed(warning);
  err = flooded.Process();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tls: too many warning alerts");
}

// TLS 1.0 and 1.1 are not spoken: a server that picks one is refused.
TEST(EngineTLS12, OlderVersionsRefused) {
  Pki pki("rsa");
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    MemServer server(pki.leaf);
    SSL_set_security_level(server.ssl(), 0);
    SSL_set_min_proto_version(server.ssl(), version);
    SSL_set_max_proto_version(server.ssl(), version);
    SSL_set_cipher_list(server.ssl(), "ECDHE-RSA-AES128-SHA:@SECLEVEL=0");
    Engine e(TrustingConfig(pki), HelloAndroid_11);
    Error err = server.Handshake(e);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tls: server selected an unsupported protocol version");
  }
}

// A server's HelloRequest after the handshake is answered with a
// no_renegotiation warning; data keeps flowing.
TEST(EngineTLS12, RenegotiationIsRefused) {
  Pki pki;
  MemServer server(pki.leaf);
  ServeTLS12(server);
  Engine e(TrustingConfig(pki), Hello360_7_5);
  ASSERT_FALSE(server.Handshake(e));
  ASSERT_EQ(SSL_renegotiate(server.ssl()), 1);
  SSL_do_handshake(server.ssl());
  e.Feed(server.ServerDrain());
  ASSERT_FALSE(e.Process());
  EXPECT_TRUE(e.HandshakeComplete());
  // One encrypted alert record went out.
  auto out = e.Output();
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[0], kAlert);
}

}  // namespace
}  // namespace core::tls::uclient
