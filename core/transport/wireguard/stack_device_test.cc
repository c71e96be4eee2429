// Two stack devices joined by an in-memory link that loses chosen TCP
// segments: lwIP's timers and acknowledgements bring every byte across
// anyway, in order, both ways at once.
#include <gtest/gtest.h>

// The options header declares the core lock without C linkage.
extern "C" {
#include <lwip/netif.h>
#include <lwip/tcp.h>
}

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/component/tun/lwip.h"
#include "core/transport/wireguard/stack_device.h"

namespace core::transport::wireguard {
namespace {

namespace lwip = core::tun::lwip;

// Moves each device's outgoing IP packets to the device holding the
// destination address, losing the TCP segments whose number (counted per
// direction, data-carrying segments only, from 1) is in `lose`. The pumps
// end when the devices close.
struct Side {
  Side(std::shared_ptr<StackDevice> d, std::array<uint8_t, 4> a, std::set<int> l)
      : dev(std::move(d)), addr(a), lose(std::move(l)) {}
  std::shared_ptr<StackDevice> dev;
  std::array<uint8_t, 4> addr;
  std::set<int> lose;  // data segments leaving this side
  int data_segments = 0;
  std::atomic<int> lost{0};
};

Task<void> Pump(std::shared_ptr<Side> from, std::array<std::shared_ptr<Side>, 2> sides) {
  for (;;) {
    auto p = co_await from->dev->ReadPacket();
    if (!p.ok()) co_return;
    auto bytes = p->Bytes();
    if (bytes.size() < 20 || (bytes[0] >> 4) != 4) continue;
    const size_t ihl = size_t(bytes[0] & 15) * 4;
    const size_t total = size_t(bytes[2]) << 8 | bytes[3];
    if (bytes[9] == 6 && total >= ihl + 20) {
      const size_t payload = total - ihl - size_t(bytes[ihl + 12] >> 4) * 4;
      if (payload > 0 && from->lose.contains(++from->data_segments)) {
        from->lost++;
        continue;
      }
    }
    for (auto& to : sides) {
      if (std::memcmp(bytes.data() + 16, to->addr.data(), 4) == 0) (void)to->dev->WritePacket(bytes);
    }
  }
}

void Link(std::shared_ptr<Side> a, std::shared_ptr<Side> b) {
  const Executor ex = NewConnectionExecutor();
  asio::co_spawn(ex, Pump(a, {a, b}), [](std::exception_ptr) {});
  asio::co_spawn(ex, Pump(b, {a, b}), [](std::exception_ptr) {});
}

// A raw listening pcb on the netif of `addr`: accepted pcbs keep that netif,
// so their segments leave through the device (not lwIP's loopback).
struct Listener {
  tcp_pcb* pcb = nullptr;
  std::shared_ptr<lwip::PcbConn> accepted;
  Event ready;
  Executor ex = NewConnectionExecutor();

  void Listen(const ip4_addr_t& addr, uint16_t port) {
    lwip::CoreLock core;
    netif* own = nullptr;
    netif* n = nullptr;
    NETIF_FOREACH(n) {
      if (ip4_addr_cmp(netif_ip4_addr(n), &addr)) own = n;
    }
    ASSERT_NE(own, nullptr);
    tcp_pcb* p = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_NE(p, nullptr);
    tcp_bind_netif(p, own);
    ip_addr_t local;
    ip_addr_copy_from_ip4(local, addr);
    ASSERT_EQ(tcp_bind(p, &local, port), ERR_OK);
    pcb = tcp_listen(p);
    ASSERT_NE(pcb, nullptr);
    tcp_arg(pcb, this);
    tcp_accept(pcb, [](void* arg, tcp_pcb* np, err_t err) -> err_t {
      auto* self = static_cast<Listener*>(arg);
      if (err != ERR_OK || !np || self->accepted) return ERR_VAL;
      self->accepted = lwip::NewPcbConn(np, self->ex, net::Addr(), net::Addr());
      self->ready.Set();
      return ERR_OK;
    });
  }
  ~Listener() {
    if (accepted) accepted->Abort();
    lwip::CoreLock core;
    if (pcb) tcp_close(pcb);
  }
};

// Writes `out` while reading as many bytes as `out` holds; the bytes read.
Task<std::string> Exchange(net::ConnPtr conn, std::string out) {
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  auto done = std::make_shared<Event>();
  auto werr = std::make_shared<Error>();
  asio::co_spawn(
      conn->GetExecutor(),
      [](net::ConnPtr c, std::string out, std::shared_ptr<Error> werr, std::shared_ptr<Event> done) -> Task<void> {
        *werr = (co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()))).err;
        done->Set();
      }(conn, out, werr, done),
      [](std::exception_ptr) {});
  std::string got;
  std::vector<uint8_t> buf(16384);
  while (got.size() < out.size()) {
    auto r = co_await conn->Read(buf);
    if (r.err) co_return "read: " + r.err.Message();
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
  co_await done->Wait();
  if (*werr) co_return "write: " + werr->Message();
  co_return got;
}

// Both ends exchange at once; what each read.
std::pair<std::string, std::string> ExchangeBoth(net::ConnPtr a, const std::string& from_a, net::ConnPtr b,
                                                 const std::string& from_b) {
  auto got_b = std::make_shared<std::string>();
  auto b_done = std::make_shared<Event>();
  asio::co_spawn(
      b->GetExecutor(),
      [](net::ConnPtr b, std::string out, std::shared_ptr<std::string> got, std::shared_ptr<Event> done) -> Task<void> {
        *got = co_await Exchange(b, out);
        done->Set();
      }(b, from_b, got_b, b_done),
      [](std::exception_ptr) {});
  std::string got_a = BlockOn(a->GetExecutor(), Exchange(a, from_a));
  BlockOn(b->GetExecutor(), b_done->Wait());
  return {got_a, *got_b};
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9) + seed);
  return s;
}

TEST(StackDevice, LostSegmentsAreSentAgain) {
  auto a = NewStackDevice({*IPPrefix::Parse("10.77.0.1/32")}, 1408);
  auto b = NewStackDevice({*IPPrefix::Parse("10.77.0.2/32")}, 1408);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->Start());
  ASSERT_FALSE((*b)->Start());
  // The first data segment each way travels alone, so only the
  // retransmission timer can recover it; the second is lost in the middle
  // of a bulk transfer, with segments behind it.
  auto sa = std::make_shared<Side>(*a, std::array<uint8_t, 4>{10, 77, 0, 1}, std::set<int>{1, 40});
  auto sb = std::make_shared<Side>(*b, std::array<uint8_t, 4>{10, 77, 0, 2}, std::set<int>{1, 35});
  Link(sa, sb);
  {
    Listener listener;
    ip4_addr_t baddr;
    IP4_ADDR(&baddr, 10, 77, 0, 2);
    listener.Listen(baddr, 7000);
    if (HasFatalFailure()) return;

    auto c = BlockOn(NewConnectionExecutor(), (*a)->DialTcp(*AddrPort::Parse("10.77.0.2:7000")));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    net::ConnPtr client = *c;
    ASSERT_TRUE(BlockOn(listener.ex, listener.ready.Wait()));
    net::ConnPtr server = listener.accepted;

    auto [back, there] = ExchangeBoth(client, "hello from a", server, "hello from b");
    EXPECT_EQ(back, "hello from b");
    EXPECT_EQ(there, "hello from a");

    // Then many windows both ways at once.
    const std::string up = Pattern(384 << 10, 1), down = Pattern(384 << 10, 2);
    auto [got_down, got_up] = ExchangeBoth(client, up, server, down);
    EXPECT_EQ(got_down.size(), down.size()) << got_down.substr(0, 100);
    EXPECT_TRUE(got_down == down);
    EXPECT_EQ(got_up.size(), up.size()) << got_up.substr(0, 100);
    EXPECT_TRUE(got_up == up);
    EXPECT_EQ(sa->lost.load(), 2);
    EXPECT_EQ(sb->lost.load(), 2);
    (void)client->Close();
  }
  (*a)->Close();
  (*b)->Close();
}

}  // namespace
}  // namespace core::transport::wireguard
