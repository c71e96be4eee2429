/*
 * Runs ExchangeConn against scripted connections and checks both what it writes and what it makes
 * of the replies. The helpers build the query, an answer with a chosen ID and the stream framing;
 * the tests then cover split delivery, foreign IDs on both connection kinds, and failures.
 */
#include "core/dns/exchange.h"

#include <gtest/gtest.h>

#include "core/testing/script_conn.h"

namespace core::dns {
namespace {

std::string AsText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// SetQuestion draws a random ID, so the fixed one is set after it; this makes repeated calls pack
// to the same bytes, which the comparisons with Written rely on.
Msg Query() {
  Msg q;
  q.SetQuestion("host.example.", TypeA);
  q.Id = 0x4242;
  return q;
}

// The ID is overwritten after SetReply copied it from Query, so an answer can be made to match or
// miss.
std::string Answer(uint16_t id) {
  Msg a;
  a.SetReply(Query());
  a.Id = id;
  a.Answer.push_back(RR::NewA("host.example.", 30, IPAddr::V4(10, 1, 2, 3)));
  return AsText(*a.Pack());
}

// Builds the length prefix apart from the code under test.
std::string Framed(const std::string& m) {
  std::string s;
  s.push_back(static_cast<char>(m.size() >> 8));
  s.push_back(static_cast<char>(m.size()));
  return s + m;
}

TEST(ExchangeConn, StreamAnswerArrivesInAnyPieces) {
  const Executor ex = Runtime::Default().NextExecutor();
  const std::string query = AsText(*Query().Pack());
  test::ForEachDelivery(Framed(Answer(0x4242)), [&](const test::Delivery& d) {
    auto conn = test::ScriptFor(ex, d);
    Result<MsgPtr> r = BlockOn(ex, ExchangeConn(*conn, Query(), false, 4096));
    EXPECT_EQ(conn->Written(), Framed(query));  // one length-prefixed message
    // A delivery cut short has to fail; the query has been written in full either way.
    if (!d.complete) {
      EXPECT_FALSE(r.ok());
      return;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ((*r)->Answer.size(), 1u);
    EXPECT_EQ((*r)->Answer[0].Address(), IPAddr::V4(10, 1, 2, 3));
  });
}

TEST(ExchangeConn, StreamAnswerWithAnotherIdFails) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto conn = test::ScriptConn::New(ex);
  // The matching second answer is there to show that a stream isn't read on after a foreign ID.
  conn->Data(Framed(Answer(0x4243))).Data(Framed(Answer(0x4242)));
  Result<MsgPtr> r = BlockOn(ex, ExchangeConn(*conn, Query(), false, 4096));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrId);
}

TEST(ExchangeConn, DatagramSkipsAnswersWithAnotherId) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto conn = test::ScriptConn::New(ex);
  conn->Data(Answer(0x1111)).Data(Answer(0x4242));
  Result<MsgPtr> r = BlockOn(ex, ExchangeConn(*conn, Query(), true, 4096));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Id, 0x4242);
  EXPECT_EQ(conn->Written(), AsText(*Query().Pack()));  // bare
  // One read for the skipped answer and one for the match.
  EXPECT_EQ(conn->Reads(), 2u);
}

TEST(ExchangeConn, Failures) {
  const Executor ex = Runtime::Default().NextExecutor();
  const Error reset = Error::New("connection reset");
  struct Case {
    const char* name;
    bool datagram;
    std::function<void(test::ScriptConn&)> script;
    Error want;
  };
  // The first script sends 3 bytes, fewer than a header. The third announces 5 bytes, also too
  // few; its string is given its size of 7 because the leading zero byte would end a plain
  // literal.
  const Case cases[] = {
      {"datagram that does not parse", true, [](test::ScriptConn& c) { c.Data("\x42\x42\x81"); }, ErrBufTooShort},
      {"datagram read error", true, [&](test::ScriptConn& c) { c.ReadError(reset); }, reset},
      {"stream length below a header", false, [](test::ScriptConn& c) { c.Data(std::string("\0\5hello", 7)); },
       ErrBufTooShort},
      {"stream ends in the length", false, [](test::ScriptConn& c) { c.Data(std::string("\0", 1)).Eof(); },
       ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = test::ScriptConn::New(ex);
    c.script(*conn);
    Result<MsgPtr> r = BlockOn(ex, ExchangeConn(*conn, Query(), c.datagram, 4096));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want) << r.error().Message();
  }
  // A write failure ends the exchange before any read.
  auto conn = test::ScriptConn::New(ex);
  conn->FailWritesAfter(0, reset);
  Result<MsgPtr> r = BlockOn(ex, ExchangeConn(*conn, Query(), true, 4096));
  EXPECT_EQ(r.error(), reset);
  EXPECT_EQ(conn->Reads(), 0u);
}

}  // namespace
}  // namespace core::dns
