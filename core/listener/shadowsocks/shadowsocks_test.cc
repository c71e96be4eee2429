/*
 * Tests the Shadowsocks inbound at two levels. The first test feeds ParseDatagram raw bytes and
 * checks how they split into a target address and a payload. The others build a Listener: one with
 * a cipher name it must refuse, one on loopback ports with real UDP traffic. There a datagram goes
 * from a client socket through the listener into a queue that holds it, and a reply goes back
 * through the queued packet to the same socket.
 */
#include "core/listener/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/udp_conn.h"
#include "core/testing/wait.h"

namespace core::listener::shadowsocks {
namespace {

using namespace std::chrono_literals;
namespace socks5 = transport::socks5;

// Takes ints so that a row can mix numbers and character literals. Each is narrowed to a byte, so
// keep the values within 0 to 255.
std::vector<uint8_t> B(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(ShadowsocksDatagram, AddressForms) {
  // The input is a type byte, the address, a port with its high byte first, then the payload. In
  // the "name" row the second 3 is the length of "a.b", and 1, 0 gives port 1 * 256 + 0 = 256,
  // which leaves two payload bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const char* target;  // nullptr: dropped
    size_t payload;
  } cases[] = {
      {"empty", {}, nullptr, 0},
      {"ipv4", B({1, 127, 0, 0, 1, 0, 53, 'q'}), "127.0.0.1:53", 1},
      {"ipv4 without payload", B({1, 127, 0, 0, 1, 0, 53}), "127.0.0.1:53", 0},
      {"ipv4 short", B({1, 127, 0, 0, 1, 0}), nullptr, 0},
      {"name", B({3, 3, 'a', '.', 'b', 1, 0, 'x', 'y'}), "a.b:256", 2},
      {"name that is an ip", B({3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 80}), "1.2.3.4:80", 0},
      {"name short", B({3, 3, 'a', '.', 'b', 1}), nullptr, 0},
      {"type 3 alone", B({3}), nullptr, 0},
      {"ipv6", B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80, 'z'}), "[::1]:80", 1},
      {"ipv6 short", B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), nullptr, 0},
      {"type 2", B({2, 1, 2, 3, 4, 0, 80}), nullptr, 0},
      {"type 5", B({5, 1, 2, 3, 4, 0, 80}), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Datagram> d = ParseDatagram(c.in);
    if (c.target == nullptr) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    // Must stop the test here, as the next lines dereference the optional.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->target.String(), c.target);
    EXPECT_EQ(d->payload.size(), c.payload);
  }
}

// Keeps what the listener sends for later checks. Send runs on the listener's side, so a reader
// must hold mu too before it touches items.
template <class T>
class HoldQueue final : public constant::QueueSender<T> {
 public:
  Task<void> Send(T item) override {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
    co_return;
  }
  std::mutex mu;
  std::vector<T> items;
};

TEST(ShadowsocksListener, UnknownCipher) {
  Result<std::unique_ptr<Listener>> l = Listener::New({true, "127.0.0.1:0", "pw", "foo", true}, nullptr, nullptr);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "cipher not supported");
}

// A datagram through the listener without encryption ("dummy"): it reaches
// the UDP queue as inbound type ShadowSocks without an inbound name, and a
// reply without an address fails.
TEST(ShadowsocksListener, DatagramsToTheQueue) {
  auto udp = std::make_shared<HoldQueue<constant::PacketAdapterPtr>>();
  // Port 0 lets the system choose free ports; the real ones come from AddrList below.
  Result<std::unique_ptr<Listener>> made = Listener::New({true, "127.0.0.1:0", "", "dummy", true}, nullptr, udp);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::unique_ptr<Listener> l = std::move(*made);
  const std::vector<net::Addr> addrs = l->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].Network(), "tcp");
  EXPECT_EQ(addrs[1].Network(), "udp");

  // This context is never run: the client socket makes blocking calls only.
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::vector<uint8_t> msg = B({1, 127, 0, 0, 1, 0, 9, 'h', 'i'});
  const std::vector<uint8_t> bad = B({2, 127, 0, 0, 1, 0, 9, 'h', 'i'});
  const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), addrs[1].Port());
  // The bad datagram goes first, so the count of one below can show that it was dropped and not
  // just late.
  s.send_to(asio::buffer(bad), to);
  s.send_to(asio::buffer(msg), to);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(udp->mu);
    return !udp->items.empty();
  }));
  constant::PacketAdapterPtr p;
  {
    std::lock_guard lock(udp->mu);
    ASSERT_EQ(udp->items.size(), 1u);  // the type-2 datagram was dropped
    p = udp->items[0];
  }
  EXPECT_EQ(std::string(p->Data().begin(), p->Data().end()), "hi");
  EXPECT_EQ(p->Metadata()->Type, constant::Type::ShadowSocks);
  EXPECT_EQ(p->Metadata()->InName, "");
  EXPECT_EQ(p->Metadata()->RemoteAddress(), "127.0.0.1:9");
  IoResult none = BlockOn(p->WriteBack(B({'x'}), net::Addr()));
  EXPECT_EQ(none.err.Message(), "address is invalid");
  IoResult w = BlockOn(p->WriteBack(B({'o', 'k'}), net::Addr::Udp(*AddrPort::Parse("10.0.0.1:53"))));
  EXPECT_TRUE(w.err.IsNil()) << w.err.Message();
  std::vector<uint8_t> got(64);
  asio::ip::udp::endpoint from;
  const size_t n = s.receive_from(asio::buffer(got), from);
  got.resize(n);
  EXPECT_EQ(got, B({1, 10, 0, 0, 1, 0, 53, 'o', 'k'}));
  p->Drop();
  EXPECT_TRUE(BlockOn(l->Close()).IsNil());
}

}  // namespace
}  // namespace core::listener::shadowsocks
