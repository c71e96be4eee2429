// fuzz-deps: core_transport_wireguard
// Datagrams from the network fed to a configured WireGuard device: the input
// is a list of datagrams, each a 2-byte big-endian length and its bytes,
// handed out one by one by the device's UDP path. The device answers
// handshakes, opens transport messages and takes cookie replies; nothing it
// receives may crash it, hang it or reach its interface unauthenticated.
// Inputs of odd length have the transport messages opened by worker tasks.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/dialer.h"
#include "core/transport/wireguard/device.h"

using namespace core;
namespace wg = core::transport::wireguard;

namespace {

// A clock that never moves: timers arm but never fire during one input.
class StillClock final : public TimeSource {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  MonoTime Monotonic() const override { return MonoTime(std::chrono::hours(1)); }
  Task<void> Sleep(Duration) override {
    Event never;
    co_await never.Wait();
  }
};

// Hands out the input's datagrams, then reports the path closed.
class Feed final : public net::PacketConn {
 public:
  Feed(std::deque<std::vector<uint8_t>> d, Executor ex) : datagrams_(std::move(d)), ex_(std::move(ex)) {}
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    if (datagrams_.empty()) co_return net::PacketResult{0, {}, ErrClosed};
    auto d = std::move(datagrams_.front());
    datagrams_.pop_front();
    const size_t n = std::min(p.size(), d.size());
    std::copy_n(d.begin(), n, p.begin());
    co_return net::PacketResult{n, net::Addr::Udp(*AddrPort::Parse("192.0.2.9:51820")), {}};
  }
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    sent += p.size();
    co_return IoResult{p.size(), {}};
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(*AddrPort::Parse("192.0.2.1:40000")); }
  Executor GetExecutor() const override { return ex_; }
  size_t sent = 0;

 private:
  std::deque<std::vector<uint8_t>> datagrams_;
  Executor ex_;
};

class FeedDialer final : public net::Dialer {
 public:
  explicit FeedDialer(std::shared_ptr<Feed> f) : feed_(std::move(f)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
    co_return Error::New("not used");
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    if (!feed_) co_return Error::New("no more input");
    co_return net::PacketConnPtr(std::exchange(feed_, nullptr));
  }

 private:
  std::shared_ptr<Feed> feed_;
};

class Quiet final : public wg::ErrorHandler {
 public:
  void NewError(ContextPtr, Error) override {}
};

wg::Key Counting(uint8_t from) {
  wg::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(from + i);
  return k;
}

std::string Hex(const wg::Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i + 2 <= size && datagrams.size() < 64;) {
    const size_t n = std::min<size_t>(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
    datagrams.emplace_back(data + i + 2, data + i + 2 + n);
    i += 2 + n;
  }
  asio::io_context ctx;
  auto feed = std::make_shared<Feed>(std::move(datagrams), ctx.get_executor());
  auto bind = std::make_shared<wg::Bind>(Context::Background(), std::make_shared<Quiet>(),
                                         std::make_shared<FeedDialer>(feed), false, "", wg::Reserved{});
  auto pipe = std::make_shared<wg::PacketPipe>();
  wg::Device::Options options;
  options.clock = std::make_shared<StillClock>();
  // Crypto inline, or at worker tasks (on the same thread, so a run stays
  // repeatable) through the per-peer in-order queues.
  options.worker_executors = {ctx.get_executor()};
  const int workers = size % 2 == 0 ? 1 : 3;
  auto device = wg::Device::New(Context::Background(), ctx.get_executor(), pipe, bind, wg::Logger{}, workers, options);
  // We are the responder of the seeds' initiations (keys counting from 33;
  // the initiator's count from 1).
  const std::string conf = "private_key=" + Hex(Counting(33)) + "\npublic_key=" + Hex(wg::PublicKey(Counting(1))) +
                           "\npreshared_key=" + Hex(Counting(200)) + "\nendpoint=192.0.2.9:51820" +
                           "\nallowed_ip=10.7.0.0/24";
  if (device->IpcSet(conf)) std::abort();
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        if (co_await device->Up()) std::abort();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run_for(std::chrono::seconds(0));
  ctx.restart();
  while (ctx.poll() > 0) {
  }
  if (!done) std::abort();
  // Without keys of the sender nothing reaches the interface.
  if (pipe->Delivered().Size() != 0) std::abort();
  bool closed = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        co_await device->Close();
        closed = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.restart();
  while (ctx.poll() > 0) {
  }
  if (!closed) std::abort();
  return 0;
}
