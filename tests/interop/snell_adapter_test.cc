// The Snell adapter behind a real simple-obfs server: obfs-server (http and
// tls modes) in front of the test Snell server, versions 1 and 2 (pooled
// streams through the disguise). And the client's first bytes opened by an
// independent implementation: PyNaCl's Argon2id for the key of the salt and
// python3-cryptography's AEAD for the first chunk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/adapter/outbound/snell.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/script_conn.h"
#include "core/testing/wait.h"
#include "tests/snell_server/server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace snell = transport::snell;

constexpr char kPsk[] = "interop-psk";

MetadataPtr ObfsTcpTo(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = "localhost";
  m->DstPort = port;
  return m;
}

// 1 MiB both ways through a fresh connection of the adapter.
Error ObfsTransfer(const std::shared_ptr<Snell>& s, uint16_t echo_port) {
  return BlockOn([&]() -> Task<Error> {
    Task<Result<constant::ConnPtr>> dialing = s->DialContext(Context::Background(), ObfsTcpTo(echo_port), {});
    Result<constant::ConnPtr> c = co_await std::move(dialing);
    if (!c.ok()) co_return c.error();
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 30s);  // a hang reports a timeout
    Error e = co_await test::EchoBothWays(*c, 1 << 20, 16384);
    (void)(*c)->SetDeadline({});
    (void)(*c)->Close();  // back to the pool for version 2
    co_return e;
  }());
}

TEST(SnellObfsInterop, ThroughObfsServer) {
  REQUIRE_PEER("obfs-server", "simple-obfs");
  test::AcceptServer echo(test::Echo);
  for (const std::string& mode : {std::string("http"), std::string("tls")}) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(mode + " version " + std::to_string(version));
      test::snell::Stats stats;
      test::snell::Server server({kPsk, version}, stats);
      test::TempDir dir;
      const uint16_t port = test::FreeTcpPort();
      test::Peer obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                       "127.0.0.1:" + std::to_string(server.Port())},
                      dir.Path());
      ASSERT_TRUE(obfs.WaitForTcpPort(port, 5s)) << obfs.Output();
      SnellOption o;
      o.Name = "snell";
      o.Server = "127.0.0.1";
      o.Port = port;
      o.Psk = kPsk;
      o.Version = version;
      o.ObfsOpts["mode"] = cfg::Value(mode);
      Result<std::shared_ptr<Snell>> s = NewSnell(std::move(o));
      ASSERT_TRUE(s.ok()) << s.error().Message();
      for (int i = 0; i < 3; ++i) {
        Error e = ObfsTransfer(*s, echo.Port());
        ASSERT_FALSE(e) << e.Message() << "\n" << obfs.Output();
        if (version == 2) {
          ASSERT_TRUE(test::WaitUntil([&] { return (*s)->StreamPool()->Idle() == 1; }));
        }
      }
      EXPECT_EQ(stats.requests.load(), 3);
      // Version 2 rode one disguised connection; version 1 made three.
      EXPECT_EQ(stats.connections.load(), version == 2 ? 1 : 3);
    }
  }
}

// The first bytes of a request (salt, then the header's chunk), opened by
// PyNaCl and python3-cryptography with Snell's parameters: Argon2id (3
// passes, 8 KiB), ChaCha20-Poly1305 with the whole key for version 1,
// AES-128-GCM with its first 16 bytes otherwise, little-endian nonces.
TEST(SnellKeysInterop, FirstChunkOpensIndependently) {
  REQUIRE_ENV(std::system("/usr/bin/python3 -c 'import nacl.pwhash, cryptography' >/dev/null 2>&1") == 0,
              "python3-nacl and python3-cryptography");
  static constexpr char kScript[] = R"(
import sys
import nacl.bindings as b
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
psk, version, data = sys.argv[1].encode(), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
key = b.crypto_pwhash_alg(32, psk, data[:16], 3, 8192, b.crypto_pwhash_ALG_ARGON2ID13)
aead = ChaCha20Poly1305(key) if version == 1 else AESGCM(key[:16])
nonce = lambda i: i.to_bytes(12, 'little')
n = int.from_bytes(aead.decrypt(nonce(0), data[16:34], None), 'big')
print(aead.decrypt(nonce(1), data[34:34 + n + 16], None).hex())
)";
  test::TempDir dir;
  const std::string script = dir.Write("open.py", kScript);
  asio::io_context io;
  for (int version : {1, 2, 3}) {
    for (const std::string& psk : {std::string(kPsk), std::string("\xc3\xa9t\xc3\xa9 key")}) {
      SCOPED_TRACE(version);
      auto raw = test::ScriptConn::New(io.get_executor());
      auto stream = snell::StreamConn(raw, std::span(reinterpret_cast<const uint8_t*>(psk.data()), psk.size()), version);
      Error err = Error::New("not run");
      io.restart();
      test::RunOn(io, [&]() -> Task<void> { err = co_await snell::WriteHeader(*stream, "example.com", 443, version); }());
      ASSERT_FALSE(err) << err.Message();
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : raw->Written()) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
      }
      const test::CommandResult r = test::RunCommand("/usr/bin/python3 " + script + " '" + psk + "' " +
                                                     std::to_string(version) + " " + hex);
      ASSERT_EQ(r.exit_code, 0) << r.out;
      const std::string want = std::string("01") + (version == 2 ? "05" : "01") + "000b" +
                               "6578616d706c652e636f6d" + "01bb\n";
      EXPECT_EQ(r.out, want);
    }
  }
}

}  // namespace
}  // namespace core::adapter::outbound
