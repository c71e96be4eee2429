/*
 * Tests the random head and the connection that sends it, with both ends scripted. FixedRandom
 * supplies chosen draws and consecutive bytes, so a head can be compared byte for byte. ScriptConn
 * plays the server's reads in order and records each write separately, which shows what was sent,
 * when, and how it was grouped.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "tests/ssr_server/obfs_server.h"

namespace core::transport::ssr::obfs {
namespace {

using test::ssr::FixedRandom;

// Draws 0 to 95 give heads of 8 to 103 bytes.
TEST(SsrRandomHeadTest, HeadForEveryLength) {
  for (uint64_t r = 0; r < 96; ++r) {
    SCOPED_TRACE(r);
    FixedRandom fast({r}, static_cast<uint8_t>(r));
    const std::vector<uint8_t> head = RandomHead(fast);
    ASSERT_EQ(head.size(), r + 8);
    EXPECT_EQ(fast.Asked(), std::vector<uint64_t>{96});
    // r + 4 bytes from the source, then the complement of their CRC-32.
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.end() - 4), test::Seq(r + 4, static_cast<uint8_t>(r)));
    // The appended bytes equal the CRC's inner register and cancel it to zero; the final inversion
    // then gives all ones, whatever the data was.
    EXPECT_EQ(crc32(0, head.data(), static_cast<uInt>(head.size())), 0xffffffffu);
  }
  // One fixed head byte for byte: 4 bytes 00 01 02 03, CRC-32 8bb98613.
  FixedRandom fast({0});
  // 0xffffffff - 0x8bb98613 = 0x744679ec, stored low byte first as ec 79 46 74.
  EXPECT_EQ(RandomHead(fast), (std::vector<uint8_t>{0, 1, 2, 3, 0xec, 0x79, 0x46, 0x74}));
}

// No caller byte leaves before the server's first reply; that reply is
// dropped and its read returns nothing; then both ways pass unchanged.
TEST(SsrRandomHeadTest, HoldsDataUntilTheServerAnswers) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  script->Data("server noise").Data("payload").Eof();
  auto fast = std::make_shared<FixedRandom>(std::vector<uint64_t>{0});
  Result<PickedObfs> p = PickObfs("random_head", Base{"h.test", 80, {}, 0, ""}, Sources{fast, nullptr, nullptr});
  ASSERT_TRUE(p.ok());
  net::ConnPtr conn = p->obfs->StreamConn(script);
  const std::string head = test::Str(std::vector<uint8_t>{0, 1, 2, 3, 0xec, 0x79, 0x46, 0x74});
  IoResult w1 = test::WriteOn(io, *conn, "abc");
  // The write reports the caller's 3 bytes although only the head has gone out and "abc" is still
  // held.
  EXPECT_EQ(w1.n, 3u);
  EXPECT_FALSE(w1.err);
  IoResult w2 = test::WriteOn(io, *conn, "def");
  EXPECT_EQ(w2.n, 3u);
  EXPECT_EQ(script->WriteCalls(), std::vector<std::string>{head});
  // The first read swallows the noise, flushes the held bytes and returns nothing; the following
  // one brings the payload.
  test::ReadOut out = test::ReadAll(io, *conn, 100);
  EXPECT_EQ(out.data, "payload");
  EXPECT_EQ(script->WriteCalls(), (std::vector<std::string>{head, "abcdef"}));
  IoResult w3 = test::WriteOn(io, *conn, "ghi");
  EXPECT_EQ(w3.n, 3u);
  EXPECT_EQ(script->WriteCalls().back(), "ghi");
}

// With nothing written yet, the empty write made inside Read takes the first-write branch and
// sends the head.
TEST(SsrRandomHeadTest, ReplyBeforeAnyWriteSendsTheHeadAndFirstReadErrorIsDropped) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  script->ReadError(ErrDeadlineExceeded).Data("later").Eof();
  auto fast = std::make_shared<FixedRandom>(std::vector<uint64_t>{0});
  Result<PickedObfs> p = PickObfs("random_head", Base{"h.test", 80, {}, 0, ""}, Sources{fast, nullptr, nullptr});
  ASSERT_TRUE(p.ok());
  net::ConnPtr conn = p->obfs->StreamConn(script);
  std::vector<IoResult> reads;
  // The reads are made one at a time so that the empty first result can be seen.
  test::RunOn(io, [](net::ConnPtr c, std::vector<IoResult>* reads) -> Task<void> {
    uint8_t buf[16];
    reads->push_back(co_await c->Read(buf));
    reads->push_back(co_await c->Read(buf));
  }(conn, &reads));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].n, 0u);
  EXPECT_FALSE(reads[0].err);
  EXPECT_EQ(reads[1].n, 5u);
  EXPECT_EQ(script->WriteCalls().size(), 1u);  // the head, flushed by the read side
  EXPECT_EQ(script->WriteCalls()[0].size(), 8u);
  // A write now passes unchanged.
  (void)test::WriteOn(io, *conn, "x");
  // This first write after the reply still goes through the held buffer, which contains nothing
  // but "x".
  EXPECT_EQ(script->WriteCalls().back(), "x");
}

}  // namespace
}  // namespace core::transport::ssr::obfs
