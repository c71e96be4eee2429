#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/testing/bytes.h"
#include "core/testing/fake_clock.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "tests/ssr_server/obfs_server.h"

namespace core::transport::ssr::obfs {
namespace {

using test::Hex;
using test::ssr::FixedRandom;

using TicketBytes = std::vector<uint8_t>;

void TicketCat(TicketBytes& out, const TicketBytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// The tag, computed here from the plain keyed hash.
TicketBytes TicketTagOf(const TicketBytes& key, const TicketBytes& cid, const TicketBytes& data) {
  TicketBytes k = key;
  TicketCat(k, cid);
  const std::array<uint8_t, 20> h = tools::HmacSHA1(k, data);
  return TicketBytes(h.begin(), h.begin() + 10);
}

struct TicketFixture {
  TicketBytes key = test::Seq(16, 0x50);
  std::shared_ptr<FixedRandom> fast, secure;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  ObfsPtr obfs;

  // fast: the clientID comes first (bytes 10..2f), then the given choices.
  TicketFixture(std::vector<uint64_t> ints, std::string host, std::string param = "") {
    fast = std::make_shared<FixedRandom>(std::move(ints), 0x10);
    secure = std::make_shared<FixedRandom>(std::vector<uint64_t>{}, 0xa0);
    Result<PickedObfs> p = PickObfs("tls1.2_ticket_auth", Base{host, 443, key, 16, param}, Sources{fast, secure, clock});
    EXPECT_TRUE(p.ok());
    obfs = p->obfs;
  }
  TicketBytes Cid() const { return test::Seq(32, 0x10); }
  // The server's reply: ServerHello, change_cipher_spec, Finished.
  TicketBytes Reply() const {
    TicketBytes r = Hex("16030300510200004d0303");
    const TicketBytes random = test::Seq(22, 0x70);
    TicketCat(r, random);
    TicketCat(r, TicketTagOf(key, Cid(), random));
    r.push_back(0x20);
    TicketCat(r, Cid());
    TicketCat(r, Hex("c02f000005ff01000100" "14030300010116030300" "20"));
    TicketCat(r, test::Seq(22, 0x90));
    TicketCat(r, TicketTagOf(key, Cid(), r));
    return r;
  }
};

// The ClientHello byte for byte, built here from the record layout: an IPv4
// server (empty name) and a ticket of every size, then a named server.
TEST(SsrTls12TicketTest, ClientHelloBytes) {
  struct Case {
    std::string host, param;
    std::vector<uint64_t> ints;
    std::string name;
    size_t ticket;
  };
  std::vector<Case> cases;
  for (uint64_t r = 0; r <= 16; ++r) cases.push_back({"192.0.2.1", "", {r}, "", 16 * (8 + r)});
  cases.push_back({"ignored.example", "a.example,cdn.example.org", {1, 3}, "cdn.example.org", 176});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.ticket));
    TicketFixture f(c.ints, c.host, c.param);
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    net::ConnPtr conn = f.obfs->StreamConn(script);
    IoResult w = test::WriteOn(io, *conn, "early data");
    EXPECT_EQ(w.n, 10u);
    ASSERT_EQ(script->WriteCalls().size(), 1u);
    const std::string got = script->WriteCalls()[0];

    TicketBytes auth = Hex("6553f100");  // the fake clock's 1700000000
    TicketCat(auth, test::Seq(18, 0xa0));
    TicketCat(auth, TicketTagOf(f.key, f.Cid(), auth));
    TicketBytes ext = Hex("ff01000100");
    const size_t n = c.name.size();
    TicketCat(ext, {0x00, 0x00, 0x00, static_cast<uint8_t>(n + 5), 0x00, static_cast<uint8_t>(n + 3), 0x00, 0x00,
                    static_cast<uint8_t>(n)});
    TicketCat(ext, TicketBytes(c.name.begin(), c.name.end()));
    TicketCat(ext, Hex("00170000"));
    TicketCat(ext, {0x00, 0x23, static_cast<uint8_t>(c.ticket >> 8), static_cast<uint8_t>(c.ticket)});
    TicketCat(ext, test::Seq(c.ticket, 0xb2));
    TicketCat(ext, Hex("000d0016001406010603050105030401040303010303020102030005000501000000000012000075500000000b00020100"
                       "000a000600040017" "0018"));
    TicketBytes body = Hex("0303");
    TicketCat(body, auth);
    body.push_back(0x20);
    TicketCat(body, f.Cid());
    TicketCat(body, Hex("001cc02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a0100"));
    TicketCat(body, {static_cast<uint8_t>(ext.size() >> 8), static_cast<uint8_t>(ext.size())});
    TicketCat(body, ext);
    TicketBytes want = {0x16, 0x03, 0x01, static_cast<uint8_t>((body.size() + 4) >> 8),
                        static_cast<uint8_t>(body.size() + 4), 0x01, 0x00, static_cast<uint8_t>(body.size() >> 8),
                        static_cast<uint8_t>(body.size())};
    TicketCat(want, body);
    EXPECT_EQ(want.size(), TicketClientHelloLen(n, c.ticket));
    EXPECT_EQ(test::Str(want), got);
  }
}

// Writes before the end of the handshake wait; the verified reply sends
// the finish and them in one write; later records are cut as drawn.
TEST(SsrTls12TicketTest, HandshakeAndRecords) {
  // fast after the clientID: the ticket size, then record sizes.
  TicketFixture f({0, 1948, 0}, "192.0.2.1");
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  // The reply alone in the first read, as a server sends it.
  script->Data(test::Str(f.Reply())).Data(test::Str(Hex("1703030003616263" "17030300026465"))).Eof();
  net::ConnPtr conn = f.obfs->StreamConn(script);
  (void)test::WriteOn(io, *conn, "one");
  (void)test::WriteOn(io, *conn, "two!");
  ASSERT_EQ(script->WriteCalls().size(), 1u);  // the ClientHello only
  const size_t secure_used = 18 + 128;
  test::ReadOut out = test::ReadAll(io, *conn, 100);
  EXPECT_EQ(out.data, "abcde");
  EXPECT_TRUE(out.end.Is(ErrEOF));
  ASSERT_EQ(script->WriteCalls().size(), 2u);
  TicketBytes fin = Hex("1403030001011603030020");
  TicketCat(fin, test::Seq(22, static_cast<uint8_t>(0xa0 + secure_used)));
  TicketCat(fin, TicketTagOf(f.key, f.Cid(), fin));
  TicketCat(fin, Hex("1703030003" "6f6e65" "1703030004" "74776f21"));
  EXPECT_EQ(script->WriteCalls()[1], test::Str(fin));

  // 2048 bytes: one record, nothing drawn. 2049: 100 + 1948 = 2048, then 1.
  const std::string d2048(2048, 'x'), d2049(2049, 'y');
  (void)test::WriteOn(io, *conn, d2048);
  const std::string h2048("\x17\x03\x03\x08\x00", 5), h1("\x17\x03\x03\x00\x01", 5);
  EXPECT_EQ(script->WriteCalls().back(), h2048 + d2048);
  (void)test::WriteOn(io, *conn, d2049);
  EXPECT_EQ(script->WriteCalls().back(), h2048 + d2049.substr(0, 2048) + h1 + "y");
  // Drawn 0: a record of 100 bytes, then the rest.
  FixedRandom zero;
  EXPECT_EQ(TicketRecordSizes(2049, zero), (std::vector<size_t>{100, 1949}));
  FixedRandom big({4095});
  EXPECT_EQ(TicketRecordSizes(2049, big), (std::vector<size_t>{2049}));
  EXPECT_EQ(TicketRecordSizes(2048, zero), (std::vector<size_t>{2048}));
}

TEST(SsrTls12TicketTest, BadReplies) {
  TicketFixture f({0}, "192.0.2.1");
  const TicketBytes reply = f.Reply();
  TicketBytes wrong_tag = f.Reply();
  wrong_tag.resize(76);
  TicketBytes bad_random = f.Reply();
  bad_random[20] ^= 1;
  TicketBytes bad_last = f.Reply();
  bad_last.back() ^= 1;
  struct Case {
    std::string name;
    TicketBytes reply;
    Error want;
  } cases[] = {
      {"75 bytes", TicketBytes(reply.begin(), reply.begin() + 75), ErrTicketTooShort},
      {"76 bytes, wrong tag", wrong_tag, ErrTicketHmac},
      {"server random changed", bad_random, ErrTicketHmac},
      {"last tag changed", bad_last, ErrTicketHmac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(test::Str(c.reply)).Eof();
    net::ConnPtr conn = f.obfs->StreamConn(script);
    (void)test::WriteOn(io, *conn, "x");
    test::ReadOut out = test::ReadAll(io, *conn, 100);
    EXPECT_EQ(out.end.Message(), c.want.Message());
    EXPECT_EQ(script->WriteCalls().size(), 1u);  // no finish
  }
}

// The records after the handshake fed every way: payload comes out only
// for whole records; a stream cut inside one ends with an unexpected EOF.
TEST(SsrTls12TicketTest, RecordReader) {
  TicketFixture f({0}, "192.0.2.1");
  const TicketBytes records = Hex("1703030005" "68656c6c6f" "1703030000" "1703030001" "21");
  test::ForEachDelivery(test::Str(records), [&](const test::Delivery& d) {
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(test::Str(f.Reply()));
    for (const std::string& c : d.chunks) script->Data(c);
    script->Eof();
    net::ConnPtr conn = f.obfs->StreamConn(script);
    (void)test::WriteOn(io, *conn, "x");
    test::ReadOut out = test::ReadAll(io, *conn, 3);
    size_t fed = 0;
    for (const std::string& c : d.chunks) fed += c.size();
    // Whole records within what was fed.
    const std::string want = fed >= 21 ? "hello!" : fed >= 10 ? "hello" : "";
    EXPECT_EQ(out.data, want);
    const bool cut = fed != 0 && fed != 10 && fed != 15 && fed != 21;
    EXPECT_TRUE(out.end.Is(cut ? ErrUnexpectedEOF : ErrEOF)) << out.end.Message();
  });
  // A read cut by a deadline inside a record loses nothing.
  {
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    script->Data(test::Str(f.Reply())).Data(test::Str(std::span(records).first(7)));
    script->ReadError(ErrDeadlineExceeded).Data(test::Str(std::span(records).subspan(7))).Eof();
    net::ConnPtr conn = f.obfs->StreamConn(script);
    (void)test::WriteOn(io, *conn, "x");
    test::ReadOut out = test::ReadAll(io, *conn, 3);
    EXPECT_EQ(out.data, "hello!");
    EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
  }
  // A record split over two reads comes out once it is whole.
  TicketRecordDecoder dec;
  EXPECT_FALSE(dec.Feed(Hex("17030300056865")));
  EXPECT_EQ(dec.Decoded(), 0u);
  EXPECT_FALSE(dec.Feed(Hex("6c6c6f17")));
  EXPECT_EQ(dec.Decoded(), 5u);
  EXPECT_EQ(dec.Pending(), 1u);
}

TEST(SsrTls12TicketTest, IncorrectMagicNumber) {
  TicketFixture f({0}, "192.0.2.1");
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  script->Data(test::Str(f.Reply())).Data(test::Str(Hex("17030300026869" "1703010001" "41"))).Eof();
  net::ConnPtr conn = f.obfs->StreamConn(script);
  (void)test::WriteOn(io, *conn, "x");
  std::vector<IoResult> reads;
  std::string data;
  io.restart();
  test::RunOn(io, [](net::ConnPtr c, std::vector<IoResult>* reads, std::string* data) -> Task<void> {
    uint8_t buf[64];
    for (int i = 0; i < 3; ++i) {
      IoResult r = co_await c->Read(buf);
      data->append(reinterpret_cast<const char*>(buf), r.n);
      reads->push_back(r);
    }
  }(conn, &reads, &data));
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].n, 0u);  // the handshake
  EXPECT_EQ(reads[1].err.Message(), "tls1.2_ticket_auth incorrect magic number");
  // The record decoded before the bad one is still handed out.
  EXPECT_EQ(data, "hi");
  EXPECT_FALSE(reads[2].err);
}

}  // namespace
}  // namespace core::transport::ssr::obfs
