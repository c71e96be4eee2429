/*
 * Runs scripted stream and packet connections through coroutines and compares what comes out with
 * tables of expected strings. Outcome turns a read into text, so that data, end of stream and
 * errors fit in one list. BlockOn runs a task to its end and hands back its result, so each check
 * happens after the coroutine is done. The last test covers the generator of deliveries, first by
 * its list for a short input and then by playing each delivery through a connection.
 */
#include "core/testing/script_conn.h"
#include "core/testing/bytes.h"

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace core::test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::string Str(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }
using core::test::Bytes;

// "data" for bytes, "EOF", or the error's text.
std::string Outcome(std::span<uint8_t> buf, const IoResult& r) {
  // ErrEOF is an error too, so it has to be tested before the general branch, which would print it
  // as "err ...".
  if (r.err.Is(ErrEOF)) return "EOF";
  if (r.err) return "err " + r.err.Message();
  return Str(buf.first(r.n));
}

TEST(ScriptConn, PlaysTheReadScript) {
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(ScriptConn&)> script;
    // Size of the buffer given to each read; with 2, "hello" arrives as "he", "ll", "o".
    size_t buf;
    // Also sets the number of reads: the loop below makes one per entry, so a second "EOF" here
    // checks that end of stream repeats.
    std::vector<std::string> want;
  } cases[] = {
      {"chunks never merge", [](ScriptConn& c) { c.Data("ab").Data("cd"); }, 8, {"ab", "cd", "EOF", "EOF"}},
      {"short buffer", [](ScriptConn& c) { c.Data("hello"); }, 2, {"he", "ll", "o", "EOF"}},
      {"max read", [](ScriptConn& c) { c.MaxRead(1).Data("abc"); }, 8, {"a", "b", "c", "EOF"}},
      {"error once, then more", [&](ScriptConn& c) { c.Data("x").ReadError(boom).Data("y"); }, 8,
       {"x", "err boom", "y", "EOF"}},
      {"eof is sticky", [](ScriptConn& c) { c.Eof().Data("never"); }, 8, {"EOF", "EOF"}},
      {"hold released by a later step", [](ScriptConn& c) { c.Data("a").Hold().Data("b"); }, 8, {"a", "b", "EOF"}},
      {"empty script ends", [](ScriptConn&) {}, 8, {"EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case comes in as a parameter because parameters are copied into the coroutine's frame,
    // while captures would stay in the lambda object.
    std::vector<std::string> got = BlockOn([](const Case* c) -> Task<std::vector<std::string>> {
      auto conn = ScriptConn::New(co_await asio::this_coro::executor);
      c->script(*conn);
      std::vector<std::string> out;
      std::vector<uint8_t> buf(c->buf);
      for (size_t i = 0; i < c->want.size(); ++i) {
        IoResult r = co_await conn->Read(buf);
        out.push_back(Outcome(buf, r));
      }
      co_return out;
    }(&c));
    EXPECT_EQ(got, c.want);
  }
}

// A held read ends by whichever comes: data, Close, the deadline or the
// awaiting coroutine's cancellation.
TEST(ScriptConn, HeldReadEnds) {
  enum How { kData, kClose, kDeadline, kCancel };
  struct Case {
    How how;
    std::string want;
  } cases[] = {{kData, "late"}, {kClose, "err " + ErrClosed.Message()},
               {kDeadline, "err " + ErrDeadlineExceeded.Message()}, {kCancel, "cancelled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The connection is tied to a worker here, not to the executor of a running coroutine, since a
    // second thread needs it before the read starts.
    auto conn = ScriptConn::New(Runtime::Default().Worker(0));
    conn->Hold();
    // From another thread, while the read waits.
    std::thread other([conn, how = c.how] {
      // For the deadline and the cancellation the thread ends at once, so the join below fits all
      // four cases.
      if (how != kData && how != kClose) return;
      std::this_thread::sleep_for(20ms);
      if (how == kData) conn->Data("late");
      if (how == kClose) {
        EXPECT_TRUE(conn->Close().IsNil());
      }
    });
    std::string got = BlockOn(conn->GetExecutor(), [](ScriptConn* conn, How how) -> Task<std::string> {
      std::array<uint8_t, 8> buf;
      // Set inside the coroutine, just before the read, so that the 20ms are not used up by
      // starting the task.
      if (how == kDeadline) {
        EXPECT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 20ms).IsNil());
      }
      if (how == kCancel) {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // The operator finishes with the first side to complete and cancels the other; index 1 is
        // the timer. as_tuple makes the timer return its error code as a value instead of
        // throwing.
        auto r = co_await (conn->Read(buf) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return r.index() == 1 ? "cancelled" : "read won";
      }
      IoResult r = co_await conn->Read(buf);
      co_return Outcome(buf, r);
    }(conn.get(), c.how));
    // A std::thread that is still joinable when destroyed ends the program, so the join comes
    // before any further check.
    other.join();
    EXPECT_EQ(got, c.want);
    if (c.how == kCancel) {  // the cancelled read took nothing
      conn->Data("next");
      std::array<uint8_t, 8> buf;
      IoResult r = BlockOn(conn->GetExecutor(), conn->Read(buf));
      EXPECT_EQ(Outcome(buf, r), "next");
    }
  }
}

// The deadline is checked ahead of the script: "abc" is ready, yet the read fails. The same bytes
// come out once the deadline is cleared, which shows that the failed read consumed nothing.
TEST(ScriptConn, PassedDeadlineFailsEvenWithDataWaiting) {
  auto conn = ScriptConn::New(Runtime::Default().Worker(0));
  conn->Data("abc");
  EXPECT_TRUE(conn->SetDeadline(std::chrono::steady_clock::now() - 1s).IsNil());
  std::array<uint8_t, 8> buf;
  EXPECT_TRUE(BlockOn(conn->GetExecutor(), conn->Read(buf)).err.Is(ErrDeadlineExceeded));
  EXPECT_TRUE(BlockOn(conn->GetExecutor(), conn->Write(Bytes("x"))).err.Is(ErrDeadlineExceeded));
  // A default-constructed moment removes the deadline for both directions.
  EXPECT_TRUE(conn->SetDeadline({}).IsNil());
  IoResult r = BlockOn(conn->GetExecutor(), conn->Read(buf));
  EXPECT_EQ(Outcome(buf, r), "abc");
}

// The limit counts bytes over all writes. With 5 allowed, "abc" leaves 2, "defg" gets "de" through
// and fails with n = 2, and "z" fails with n = 0.
TEST(ScriptConn, WritesRecordedUntilTheInjectedFailure) {
  const Error full = Error::New("disk full");
  auto conn = ScriptConn::New(Runtime::Default().Worker(0));
  conn->FailWritesAfter(5, full);
  struct Step {
    const char* write;
    size_t want_n;
    bool want_err;
  } steps[] = {{"abc", 3, false}, {"defg", 2, true}, {"z", 0, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.write);
    IoResult r = BlockOn(conn->GetExecutor(), conn->Write(Bytes(s.write)));
    EXPECT_EQ(r.n, s.want_n);
    EXPECT_EQ(r.err.Is(full), s.want_err);
  }
  EXPECT_EQ(conn->Written(), "abcde");
  // Only the accepted part of each call is recorded, and a call that got nothing through still
  // leaves an empty entry.
  EXPECT_EQ(conn->WriteCalls(), (std::vector<std::string>{"abc", "de", ""}));

  auto half = ScriptConn::New(Runtime::Default().Worker(0));
  EXPECT_FALSE(BlockOn(half->GetExecutor(), half->Write(Bytes("ok"))).err);
  EXPECT_FALSE(half->CloseWrite());
  EXPECT_TRUE(half->WriteClosed());
  // A write after CloseWrite fails with ErrClosed and must not show up in what was written.
  EXPECT_TRUE(BlockOn(half->GetExecutor(), half->Write(Bytes("no"))).err.Is(ErrClosed));
  EXPECT_EQ(half->Written(), "ok");
  EXPECT_FALSE(half->Close());
  EXPECT_TRUE(half->Closed());
}

// Unlike the stream, a packet connection whose script has run out waits instead of reporting end
// of stream, so the fourth read needs a deadline to return.
TEST(ScriptPacketConn, PlaysDatagramsAndRecordsSends) {
  const net::Addr a = net::Addr::Udp(*AddrPort::Parse("10.0.0.1:53"));
  const net::Addr b = net::Addr::Udp(*AddrPort::Parse("10.0.0.2:5353"));
  const Error refused = Error::New("refused");
  auto conn = ScriptPacketConn::New(Runtime::Default().Worker(0));
  conn->Receive("hello", a).ReadError(refused).Receive("truncated datagram", b);
  std::vector<std::string> got = BlockOn(conn->GetExecutor(), [](ScriptPacketConn* c) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // Nine bytes hold "hello" but cut "truncated datagram" to "truncated"; the rest of that
    // datagram is dropped, as the next read finds nothing.
    std::array<uint8_t, 9> buf;
    for (int i = 0; i < 3; ++i) {
      net::PacketResult r = co_await c->ReadFrom(buf);
      out.push_back(r.err ? "err " + r.err.Message() : Str(std::span(buf).first(r.n)) + "@" + r.addr.String());
    }
    EXPECT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() + 10ms).IsNil());  // nothing left: waits
    net::PacketResult r = co_await c->ReadFrom(buf);
    out.push_back(r.err.Is(ErrDeadlineExceeded) ? "timeout" : "no timeout");
    co_return out;
  }(conn.get()));
  EXPECT_EQ(got, (std::vector<std::string>{"hello@10.0.0.1:53", "err refused", "truncated@10.0.0.2:5353", "timeout"}));

  // The limit counts datagrams here, not bytes: the two bytes of "q1" pass under a limit of 1 and
  // "q2" fails.
  conn->FailWritesAfter(1, refused);
  EXPECT_FALSE(BlockOn(conn->GetExecutor(), conn->WriteTo(Bytes("q1"), a)).err);
  EXPECT_TRUE(BlockOn(conn->GetExecutor(), conn->WriteTo(Bytes("q2"), b)).err.Is(refused));
  auto sent = conn->Sent();
  // ASSERT stops the test here when the size is wrong, because the next lines index the first
  // element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, "q1");
  EXPECT_EQ(sent[0].addr.String(), "10.0.0.1:53");
  EXPECT_TRUE(conn->Close().IsNil());
  std::array<uint8_t, 4> buf;
  // The read deadline set above has passed and was not cleared, so this also requires ErrClosed to
  // win over the deadline error.
  EXPECT_TRUE(BlockOn(conn->GetExecutor(), conn->ReadFrom(buf)).err.Is(ErrClosed));
}

// For "abc" the list is one whole delivery, two splits, one byte by byte and three cuts, seven in
// all. A cut ends the stream after 0, 1 or 2 bytes and is marked as not complete.
TEST(Deliveries, CoverEverySplitAndEveryCut) {
  std::vector<std::string> names;
  for (const auto& d : Deliveries("abc")) {
    std::string joined;
    for (const auto& c : d.chunks) joined += c;
    names.push_back(d.name + "=" + joined + "/" + std::to_string(d.chunks.size()) + (d.complete ? "" : " cut"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"whole=abc/1", "split at 1=abc/2", "split at 2=abc/2", "byte by byte=abc/3",
                                             "eof after 0=/0 cut", "eof after 1=a/1 cut", "eof after 2=ab/1 cut"}));

  // A reader that collects everything until end of stream sees the input,
  // or the cut prefix, however it arrives.
  int runs = 0;
  ForEachDelivery("hello", [&](const Delivery& d) {
    ++runs;
    std::string got = BlockOn([](const Delivery* d) -> Task<std::string> {
      auto conn = ScriptFor(co_await asio::this_coro::executor, *d);
      std::string out;
      std::array<uint8_t, 16> buf;
      while (true) {
        IoResult r = co_await conn->Read(buf);
        // The bytes are added before the error is looked at, so data that arrives together with an
        // error is not lost.
        out += Str(std::span(buf).first(r.n));
        if (r.err) break;
      }
      co_return out;
    }(&d));
    std::string want;
    for (const auto& c : d.chunks) want += c;
    EXPECT_EQ(got, want);
    // A cut lacks at least the last byte, so only complete deliveries may give the full input.
    EXPECT_EQ(d.complete, got == "hello");
  });
  // Whole, four split points, byte by byte, and cuts after 0 to 4 bytes: 11 runs for five bytes.
  EXPECT_EQ(runs, 1 + 4 + 1 + 5);
}

}  // namespace
}  // namespace core::test
