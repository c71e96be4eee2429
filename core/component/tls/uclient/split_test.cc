// The server's whole first flight (ServerHello to Finished) reaches the
// engine split at every byte position, and one byte at a time: the result
// never depends on where the reads happened to end.
#include <gtest/gtest.h>

#include "core/component/tls/uclient/engine.h"
#include "core/component/tls/uclient/test_peer.h"

namespace core::tls::uclient {
namespace {

using testing::MemServer;
using testing::Pki;
using testing::TrustingConfig;

// A fresh client and server, the ClientHello delivered; returns the flight.
std::vector<uint8_t> FirstFlight(MemServer& server, Engine& e) {
  EXPECT_FALSE(e.Start());
  return server.Exchange(e);
}

// The server accepts what the client sent after the flight.
bool ServerAccepts(MemServer& server, Engine& e) {
  server.ServerFeed(e.Output());
  e.ConsumeOutput(e.Output().size());
  return SSL_do_handshake(server.ssl()) == 1;
}

TEST(EngineSplit, ServerFlightSplitAtEveryPosition) {
  Pki pki;
  size_t tried = 0;
  // The flight's length varies by a byte or two with the signature: every
  // run measures its own. Bounded far above any real flight.
  for (size_t cut = 1; cut < 20000; cut++) {
    MemServer server(pki.leaf);
    Engine e(TrustingConfig(pki), HelloChrome_106);
    std::vector<uint8_t> flight = FirstFlight(server, e);
    ASSERT_GT(flight.size(), 500u);
    if (cut >= flight.size()) break;
    e.Feed(std::span(flight).first(cut));
    Error err = e.Process();
    ASSERT_FALSE(err) << "cut " << cut << ": " << err.Message();
    ASSERT_FALSE(e.HandshakeComplete()) << "cut " << cut;
    e.Feed(std::span(flight).subspan(cut));
    err = e.Process();
    ASSERT_FALSE(err) << "cut " << cut << ": " << err.Message();
    ASSERT_TRUE(e.HandshakeComplete()) << "cut " << cut;
    ASSERT_TRUE(ServerAccepts(server, e)) << "cut " << cut;
    tried++;
  }
  EXPECT_GT(tried, 500u);
}

TEST(EngineSplit, ServerFlightOneByteAtATime) {
  Pki pki;
  MemServer server(pki.leaf);
  Engine e(TrustingConfig(pki), HelloFirefox_105);
  std::vector<uint8_t> flight = FirstFlight(server, e);
  for (size_t i = 0; i < flight.size(); i++) {
    e.Feed(std::span(flight).subspan(i, 1));
    Error err = e.Process();
    ASSERT_FALSE(err) << "byte " << i << ": " << err.Message();
    ASSERT_EQ(e.HandshakeComplete(), i + 1 == flight.size()) << "byte " << i;
  }
  EXPECT_TRUE(ServerAccepts(server, e));
}

// TLS 1.2: the first flight (ServerHello to ServerHelloDone) split at every
// position, then the last flight (ChangeCipherSpec and the encrypted
// Finished, with a NewSessionTicket for 360) one byte at a time.
TEST(EngineSplit, TLS12FlightsSplitAnywhere) {
  for (const ClientHelloID* id : {&HelloAndroid_11, &Hello360_7_5}) {
    SCOPED_TRACE(id->Str());
    Pki pki;
    size_t tried = 0;
    for (size_t cut = 1; cut < 20000; cut++) {
      MemServer server(pki.leaf);
      SSL_set_min_proto_version(server.ssl(), TLS1_2_VERSION);
      SSL_set_max_proto_version(server.ssl(), TLS1_2_VERSION);
      Engine e(TrustingConfig(pki), *id);
      std::vector<uint8_t> flight = FirstFlight(server, e);
      ASSERT_GT(flight.size(), 500u);
      if (cut >= flight.size()) break;
      e.Feed(std::span(flight).first(cut));
      ASSERT_FALSE(e.Process()) << "cut " << cut;
      ASSERT_TRUE(e.Output().empty()) << "cut " << cut;  // nothing before ServerHelloDone
      e.Feed(std::span(flight).subspan(cut));
      ASSERT_FALSE(e.Process()) << "cut " << cut;
      ASSERT_FALSE(e.Output().empty()) << "cut " << cut;
      tried++;
      if (cut % 97 != 1) continue;  // the last flight byte by byte on some of the runs
      server.ServerFeed(e.Output());
      e.ConsumeOutput(e.Output().size());
      ASSERT_EQ(SSL_do_handshake(server.ssl()), 1);
      std::vector<uint8_t> last = server.ServerDrain();
      for (size_t i = 0; i < last.size(); i++) {
        e.Feed(std::span(last).subspan(i, 1));
        Error err = e.Process();
        ASSERT_FALSE(err) << "byte " << i << ": " << err.Message();
        ASSERT_EQ(e.HandshakeComplete(), i + 1 == last.size()) << "byte " << i;
      }
    }
    EXPECT_GT(tried, 500u);
  }
}

}  // namespace
}  // namespace core::tls::uclient
