// fuzz-deps: core_transport_quic core_component_tls_test_certs
// Datagrams from anyone to a QUIC server endpoint: the input is a sequence of
// datagrams, each a two-byte big-endian length and that many bytes (a short
// tail is one more datagram). They arrive on an in-memory packet connection
// that keeps what the server answers; afterwards the listener closes. The
// endpoint must neither crash nor leave a connection running.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/component/tls/test_certs.h"
#include "core/transport/quic/quic.h"

using namespace core;

namespace {

class FeedConn final : public net::PacketConn {
 public:
  explicit FeedConn(Executor ex) : ex_(ex), timer_(ex) {}
  void Push(std::vector<uint8_t> d) {
    in_.push_back(std::move(d));
    timer_.cancel();
  }
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    for (;;) {
      if (closed_) co_return net::PacketResult{0, {}, ErrClosed};
      if (!in_.empty()) {
        std::vector<uint8_t> d = std::move(in_.front());
        in_.pop_front();
        size_t n = std::min(p.size(), d.size());
        std::copy_n(d.begin(), n, p.begin());
        co_return net::PacketResult{n, from_, {}};
      }
      timer_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await timer_.async_wait(kTuple);
      (void)ec;  // new input or the close: looked at above
    }
  }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr&) override { co_return IoResult{p.size(), {}}; }
  Error Close() override {
    closed_ = true;
    timer_.cancel();
    return {};
  }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), 443)); }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  asio::steady_timer timer_;
  std::deque<std::vector<uint8_t>> in_;
  bool closed_ = false;
  net::Addr from_ = net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 2), 5555));
};

std::shared_ptr<tls::Config> ServerTls() {
  static std::shared_ptr<tls::Config> config = [] {
    auto pki = tls::test::MakePKI();
    auto c = std::make_shared<tls::Config>();
    c->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
    c->NextProtos = {"h3"};
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto pc = std::make_shared<FeedConn>(io.get_executor());
  auto l = transport::quic::Listen(pc, ServerTls(), transport::quic::Config{});
  if (!l.ok()) __builtin_trap();
  size_t i = 0;
  while (i < size) {
    size_t n = size - i;
    if (n >= 2) {
      n = std::min<size_t>(size - i - 2, (size_t{data[i]} << 8) | data[i + 1]);
      i += 2;
    }
    pc->Push(std::vector<uint8_t>(data + i, data + i + n));
    i += n;
    io.poll();
  }
  io.poll();
  (void)(*l)->Close();  // ends the endpoint and every connection on it
  io.poll();
  // Nothing may still wait: every task has ended, so the context runs dry.
  io.restart();
  io.run_for(std::chrono::seconds(1));
  if (!io.stopped()) __builtin_trap();
  return 0;
}
