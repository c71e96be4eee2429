/*
 * Checks which targets count as DNS to hijack and how queries are answered over a single call, TCP
 * and UDP, using in-memory or scripted connections in place of an adapter. LocalDns puts a small
 * server into the global resolver::DefaultLocalServer and empties that slot when it goes, so a
 * test that wants answers keeps one alive until its coroutine has finished. Query and Frame build
 * what a client sends; ReadFrame and Parse take the replies apart. Since the slot is shared by the
 * whole process, the tests rely on running one after another.
 */
#include "core/listener/sing_tun/dns.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/common/net/full_reader.h"
#include "core/common/sync.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/msg.h"
#include "core/dns/server.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"

namespace core::listener::sing_tun {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Dereferences the parse result unchecked, so text must be a literal that parses.
AddrPort AP(std::string_view text) { return *AddrPort::Parse(text); }

TEST(DnsHijack, ShouldHijackDns) {
  struct Case {
    std::vector<std::string> adds;
    const char* target;
    bool hijack;
  };
  const Case cases[] = {
      {{"0.0.0.0:53"}, "192.0.2.1:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},  // either family
      {{"0.0.0.0:53"}, "192.0.2.1:5353", false},
      {{"[::]:5353"}, "192.0.2.9:53", true},       // an unspecified entry's port does not matter
      {{"192.0.2.7:5353"}, "192.0.2.7:5353", true},
      {{"192.0.2.7:5353"}, "192.0.2.7:53", false},
      {{"192.0.2.7:5353"}, "127.0.0.1:53", true},  // loopback port 53 always
      {{}, "127.0.0.53:53", true},
      {{}, "[::1]:53", true},
      {{}, "127.0.0.1:54", false},
      {{"198.18.0.2:53"}, "198.18.0.2:53", true},
      {{"198.18.0.2:53"}, "192.0.2.1:53", false},
  };
  for (const Case& c : cases) {
    std::vector<AddrPort> adds;
    for (const std::string& a : c.adds) adds.push_back(AP(a));
    EXPECT_EQ(ShouldHijackDns(adds, AP(c.target)), c.hijack) << c.target;
  }
}

// The local DNS server for these tests: "big.test" has 1200 addresses (an
// answer longer than a packet buffer),
// "gate.test" waits for `gate`, "fail.test" fails, anything else gets one
// address.
struct LocalDns {
  // The handler captures its own reference to the event, not `this`, so a query still waiting at
  // the gate keeps the event alive even if LocalDns is gone.
  std::shared_ptr<Event> gate = std::make_shared<Event>();
  LocalDns() {
    auto gate_copy = gate;
    resolver::DefaultLocalServer.Store(dns::NewLocalServer(
        [gate_copy](dns::DNSContextPtr, resolver::MsgPtr r) -> Task<Result<resolver::MsgPtr>> {
          auto m = std::make_shared<dns::Msg>();
          m->SetReply(*r);
          // front() needs at least one question, so a header-only query must have been turned away
          // before it gets here. Names arrive with the closing dot, which is why the comparisons
          // below carry it although the tests ask for "fail.test".
          const std::string name = r->Question.front().Name;
          if (name == "fail.test.") co_return Error::New("upstream failed");
          // Once released, the query falls through and gets the ordinary single address.
          if (name == "gate.test.") (void)co_await gate_copy->Wait();
          const int count = name == "big.test." ? 1200 : 1;
          for (int i = 0; i < count; ++i) {
            m->Answer.push_back(dns::RR::NewA(name, 60, IPAddr::V4(198, 18, static_cast<uint8_t>(i / 250),
                                                                    static_cast<uint8_t>(1 + i % 250))));
          }
          m->Id = 0xbeef;  // the reply must get the query's ID back
          // Query does not set this flag, so finding it in a reply shows that it came from the
          // server's answer.
          m->RecursionAvailable = true;
          co_return m;
        }));
  }
  ~LocalDns() { resolver::DefaultLocalServer.Store(nullptr); }
};

// CheckingDisabled is set so that a test can see a flag of the query come back in the reply.
std::vector<uint8_t> Query(std::string name, uint16_t id = 0x1234) {
  dns::Msg q;
  q.SetQuestion(std::move(name), dns::TypeA);
  q.Id = id;
  q.CheckingDisabled = true;
  return *q.Pack();
}

// A failed parse is recorded and gives an empty message, so the caller's checks go on instead of
// dereferencing an error.
dns::Msg Parse(std::span<const uint8_t> b) {
  Result<dns::Msg> m = dns::Msg::Unpack(b);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : dns::Msg();
}

TEST(DnsHijack, RelayDnsPacket) {
  asio::io_context io;
  LocalDns local;
  dns::Msg noq;
  noq.Id = 7;
  noq.RecursionDesired = true;
  const std::vector<uint8_t> header_only = *noq.Pack();
  // A DNS header is 12 bytes, so this size proves that the packed message holds no question.
  ASSERT_EQ(header_only.size(), 12u);
  // ASSERT macros leave with a plain return, which a coroutine does not allow. Inside these
  // lambdas only EXPECT is used, and an index such as Answer[0] needs its own check for empty.
  test::RunOn(io, [&]() -> Task<void> {
    const ContextPtr bg = Context::Background();
    // An answer made a reply to the query.
    std::vector<uint8_t> q = Query("example.test");
    Result<std::vector<uint8_t>> a = co_await RelayDnsPacket(bg, q);
    EXPECT_TRUE(a.ok());
    dns::Msg m = Parse(*a);
    EXPECT_EQ(m.Id, 0x1234);
    EXPECT_TRUE(m.Response);
    EXPECT_TRUE(m.RecursionDesired);
    EXPECT_TRUE(m.CheckingDisabled);
    EXPECT_TRUE(m.RecursionAvailable);  // the answer's own flags stay
    EXPECT_EQ(m.Rcode, dns::RcodeSuccess);
    EXPECT_EQ(m.Question, (std::vector<dns::Question>{{"example.test.", dns::TypeA, dns::ClassINET}}));
    EXPECT_EQ(m.Answer.size(), 1u);
    if (!m.Answer.empty()) {
      EXPECT_EQ(m.Answer[0].Address().String(), "198.18.0.1");
    }
    // The chain fails: server failure bound to the query.
    q = Query("fail.test", 0x4242);
    a = co_await RelayDnsPacket(bg, q);
    m = Parse(*a);
    EXPECT_EQ(m.Id, 0x4242);
    EXPECT_EQ(m.Rcode, dns::RcodeServerFailure);
    EXPECT_EQ(m.Question, (std::vector<dns::Question>{{"fail.test.", dns::TypeA, dns::ClassINET}}));
    EXPECT_TRUE(m.Answer.empty());
    // A header without a question: server failure without a question.
    a = co_await RelayDnsPacket(bg, header_only);
    m = Parse(*a);
    EXPECT_EQ(m.Id, 7);
    EXPECT_TRUE(m.Response);
    EXPECT_EQ(m.Rcode, dns::RcodeServerFailure);
    EXPECT_TRUE(m.Question.empty());
    // Not a DNS message: no answer at all.
    a = co_await RelayDnsPacket(bg, Bytes("xyz"));
    EXPECT_FALSE(a.ok());
  }());
}

TEST(DnsHijack, NoLocalServerGivesServerFailure) {
  asio::io_context io;
  // Emptied here as well, so the result does not depend on which test ran before.
  resolver::DefaultLocalServer.Store(nullptr);
  test::RunOn(io, [&]() -> Task<void> {
    std::vector<uint8_t> q = Query("example.test");
    const ContextPtr bg = Context::Background();
    Result<std::vector<uint8_t>> a = co_await RelayDnsPacket(bg, q);
    EXPECT_TRUE(a.ok());
    dns::Msg m = Parse(*a);
    EXPECT_EQ(m.Rcode, dns::RcodeServerFailure);
    EXPECT_EQ(m.Question.size(), 1u);
  }());
}

// Puts the two-byte big-endian length in front: 300 bytes get 0x01 0x2c. A message must stay
// within 65,535 bytes, as higher bits of the size are cut off.
std::vector<uint8_t> Frame(std::span<const uint8_t> msg) {
  std::vector<uint8_t> out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// Gives an empty vector when either read fails, so a missing answer and a zero-length one look the
// same to the caller.
Task<std::vector<uint8_t>> ReadFrame(net::Conn& c) {
  uint8_t head[2];
  Error e = co_await net::ReadFull(c, head);
  if (e) co_return std::vector<uint8_t>{};
  std::vector<uint8_t> body(size_t{head[0]} << 8 | head[1]);
  e = co_await net::ReadFull(c, body);
  if (e) co_return std::vector<uint8_t>{};
  co_return body;
}

// Each case writes all client bytes, lets HijackTcp run to its end and only then reads, in one
// coroutine. This relies on the memory pair buffering both directions.
TEST(DnsHijack, TcpAnswersInOrderAndEndsQuietly) {
  asio::io_context io;
  LocalDns local;
  const net::Addr dst = net::Addr::Tcp(AP("192.0.2.1:53"));
  const ContextPtr bg = Context::Background();
  test::RunOn(io, [&]() -> Task<void> {
    // Two queries back to back, the second a large answer: two answers in order.
    auto [client, server] = test::MemoryConnPair(io.get_executor());
    std::vector<uint8_t> both = Frame(Query("example.test", 1));
    const std::vector<uint8_t> second = Frame(Query("big.test", 2));
    both.insert(both.end(), second.begin(), second.end());
    IoResult w = co_await client->Write(both);
    EXPECT_FALSE(w.err);
    (void)client->CloseWrite();  // the client is done: the loop ends after the answers
    Error result = co_await HijackTcp(bg, server, dst);
    EXPECT_FALSE(result) << result.Message();
    std::vector<uint8_t> a1 = co_await ReadFrame(*client);
    std::vector<uint8_t> a2 = co_await ReadFrame(*client);
    EXPECT_EQ(Parse(a1).Id, 1);
    dns::Msg big = Parse(a2);
    EXPECT_EQ(big.Id, 2);
    // An A record takes at least 16 bytes, so this answer has more than 19,200, beyond
    // kTcpDnsBuffer: the limit holds for queries, not for answers.
    EXPECT_EQ(big.Answer.size(), 1200u);
    uint8_t b[1];
    IoResult r = co_await client->Read(b);
    EXPECT_TRUE(r.err.Is(ErrEOF));  // closed after the answers

    // A frame announcing 20,000 bytes: closed without an answer, no failure.
    auto [c2, s2] = test::MemoryConnPair(io.get_executor());
    // 0x4e20 is 20,000, above the 16,384 limit. Only two bytes of body follow, so the length alone
    // has to end the connection.
    const uint8_t huge[] = {0x4e, 0x20, 0, 0};
    w = co_await c2->Write(huge);
    result = co_await HijackTcp(bg, s2, dst);
    EXPECT_FALSE(result);
    r = co_await c2->Read(b);
    EXPECT_TRUE(r.err);

    // A query that does not parse ends the connection with that failure.
    auto [c3, s3] = test::MemoryConnPair(io.get_executor());
    // Seven bytes, shorter than a DNS header, so there is no query to bind a server failure to.
    const std::vector<uint8_t> bad = Frame(Bytes("not dns"));
    w = co_await c3->Write(bad);
    result = co_await HijackTcp(bg, s3, dst);
    EXPECT_TRUE(result);
    r = co_await c3->Read(b);
    EXPECT_TRUE(r.err);
  }());
}

TEST(DnsHijack, UdpAnswersFromTheAskedAddressAndDropsLateAnswers) {
  asio::io_context io;
  LocalDns local;
  const net::Addr dst = net::Addr::Udp(AP("192.0.2.1:53"));
  const net::Addr dst6 = net::Addr::Udp(AP("[2001:db8::1]:53"));
  const net::Addr src = net::Addr::Udp(AP("198.18.0.1:40000"));
  auto pc = test::ScriptPacketConn::New(io.get_executor());
  const std::string q1 = test::Str(Query("example.test", 1));
  const std::string q2 = test::Str(Query("big.test", 2));
  const std::string q3 = test::Str(Query("gate.test", 3));
  pc->Receive(q1, dst).Receive(q2, dst6).Receive(q3, dst).Receive("junk", dst);
  // Separate from the `flow` group below, so that HijackUdp can return while the gate.test answer
  // is still pending.
  TaskGroup answers("answers");
  // Starts as a failure, so the check after RunOn passes only if HijackUdp really returned.
  Error result = Error::New("unset");
  const ContextPtr bg = Context::Background();
  test::RunOn(io, [&]() -> Task<void> {
    TaskGroup flow("flow");
    flow.SpawnFn(io.get_executor(), [&]() -> Task<void> {
      result = co_await HijackUdp(bg, pc, src, dst, answers);
    });
    while (pc->Sent().size() < 2) co_await Sleep(1ms);
    // The flow ends (idle time-out) while gate.test is still being answered.
    pc->ReadError(ErrDeadlineExceeded);
    (void)co_await flow.Join();
    // Opened only after the flow has been joined. Opened earlier, the third answer could still be
    // sent and the count of two below would fail.
    local.gate->Set();
    co_await answers.Close();
  }());
  EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(pc->Closed());
  std::vector<test::Datagram> sent = pc->Sent();
  ASSERT_EQ(sent.size(), 2u);  // no answer to junk, the late one dropped
  // Answers run on tasks of their own, so their sending order is not fixed; by size, the
  // single-address answer comes first.
  std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.bytes.size() < b.bytes.size(); });
  EXPECT_EQ(sent[0].addr, dst);
  EXPECT_EQ(Parse(Bytes(sent[0].bytes)).Id, 1);
  // The large answer arrives whole in one datagram, from the IPv6 address asked.
  EXPECT_EQ(sent[1].addr, dst6);
  // Larger than a packet buffer, so this answer cannot have been packed into the buffer its query
  // came in.
  EXPECT_GT(sent[1].bytes.size(), pool::kPacketBufferSize);
  EXPECT_EQ(Parse(Bytes(sent[1].bytes)).Answer.size(), 1200u);
}

}  // namespace
}  // namespace core::listener::sing_tun
