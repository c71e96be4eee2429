// bench-deps: core_transport_wireguard core_component_dialer bench_alloc_count
// WireGuard transport messages: nanoseconds to seal and open one 1,400-byte
// packet (header, padding, ChaCha20-Poly1305 in place, counter nonce) beside
// libsodium's bare ChaCha20-Poly1305 sealing and opening the same size. The
// goal: at most 1.2x the bare cipher and no allocation per packet. Also full
// handshakes (initiation, response, both MACs, key derivation) per second.
//
// Measured in the RelWithDebInfo build on the shared 8-core machine: sealed
// and opened 4509 ns CPU against libsodium's 4463 ns (1.01x), 0 allocations
// per packet; 2,070 full handshakes per second on one core.
//
// BM_DevicePair: two devices over loopback UDP (real sockets, each device on
// a worker of its own), 1,400-byte IP packets from A's interface to B's,
// at most kWindow in flight; with one worker group (crypto inline on each
// device's executor) against several (crypto at worker tasks on the
// runtime's workers). Figures in docs/BUILD.md.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <variant>
#include <vector>

#include "bench/alloc_count.h"
#include "core/common/sync.h"
#include "core/component/dialer/dialer.h"
#include "core/transport/wireguard/device.h"
#include "core/transport/wireguard/noise.h"
#include "tests/fixtures/wireguard/ip_packet.h"

namespace {

namespace wg = core::transport::wireguard;
constexpr size_t kPacket = 1400;

void BM_WireGuardSealOpen(benchmark::State& state) {
  const wg::Key key = wg::NewPrivateKey();
  const size_t padded = wg::PaddedLength(kPacket, 1420);
  std::vector<uint8_t> msg(wg::kTransportHeaderSize + padded + wg::kTagSize);
  uint64_t counter = 0;
  const uint64_t allocs0 = bench::ThreadAllocs();
  for (auto _ : state) {
    std::memset(&msg[wg::kTransportHeaderSize + kPacket], 0, padded - kPacket);
    wg::SealTransport(msg, key, 0x01020304, counter++);
    if (!wg::OpenTransport(msg, key)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::ThreadAllocs() - allocs0),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WireGuardSealOpen);

void BM_SodiumChaCha20Poly1305SealOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium failed to start");
  unsigned char key[32], nonce[12] = {};
  randombytes_buf(key, sizeof key);
  std::vector<uint8_t> buf(kPacket + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, 8);
    counter++;
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(buf.data(), &n, buf.data(), kPacket, nullptr, 0, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(buf.data(), &n, nullptr, buf.data(), n, nullptr, 0, nonce, key) !=
        0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_SodiumChaCha20Poly1305SealOpen);

void BM_WireGuardHandshake(benchmark::State& state) {
  const wg::Key is = wg::NewPrivateKey(), rs = wg::NewPrivateKey(), psk = wg::NewPrivateKey();
  const wg::Key ip = wg::PublicKey(is), rp = wg::PublicKey(rs);
  const auto mac1_r = wg::Mac1Key(rp), mac1_i = wg::Mac1Key(ip);
  const auto ts = wg::Tai64n(core::TimeSource::WallTime(std::chrono::seconds(1'700'000'000)));
  std::array<uint8_t, wg::kInitiationSize> init{};
  std::array<uint8_t, wg::kResponseSize> resp{};
  for (auto _ : state) {
    wg::HandshakeState hi, hr;
    wg::CreateInitiation(init, hi, is, ip, rp, wg::NewPrivateKey(), 1, ts);
    wg::WriteMac1(init, mac1_r);
    if (!wg::CheckMac1(init, mac1_r) || !wg::ConsumeInitiation(init, hr, rs, rp)) state.SkipWithError("initiation");
    wg::CreateResponse(resp, hr, psk, wg::NewPrivateKey(), 2);
    wg::WriteMac1(resp, mac1_i);
    if (!wg::CheckMac1(resp, mac1_i) || !wg::ConsumeResponse(resp, hi, is, psk)) state.SkipWithError("response");
    auto a = wg::DeriveKeys(hi, true);
    auto b = wg::DeriveKeys(hr, false);
    benchmark::DoNotOptimize(a.send.data());
    benchmark::DoNotOptimize(b.send.data());
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WireGuardHandshake);

// Listens where the bench says and tells the port it got.
class FixedListenDialer final : public core::net::Dialer {
 public:
  explicit FixedListenDialer(std::shared_ptr<core::net::Dialer> inner) : inner_(std::move(inner)) {}
  core::Task<core::Result<core::net::ConnPtr>> DialContext(core::ContextPtr ctx, std::string network,
                                                           std::string address) override {
    return inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  core::Task<core::Result<core::net::PacketConnPtr>> ListenPacket(core::ContextPtr ctx, std::string network,
                                                                  std::string, core::AddrPort remote) override {
    auto pc = co_await inner_->ListenPacket(std::move(ctx), std::move(network), "127.0.0.1:0", remote);
    if (pc.ok()) port.store((*pc)->LocalAddr().AddrPortValue().Port());
    co_return pc;
  }
  std::atomic<uint16_t> port{0};

 private:
  std::shared_ptr<core::net::Dialer> inner_;
};

class QuietErrors final : public wg::ErrorHandler {
 public:
  void NewError(core::ContextPtr, core::Error) override {}
};

std::string Hex(const wg::Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

void BM_DevicePair(benchmark::State& state) {
  using namespace std::chrono_literals;
  using core::BlockOn;
  const int workers = static_cast<int>(state.range(0));
  constexpr size_t kBatch = 2000, kWindow = 64;
  auto& rt = core::Runtime::Default();
  const core::Executor ex_a = rt.Worker(0), ex_b = rt.Worker(1);
  auto base = core::dialer::NewDialer({});
  auto listen = std::make_shared<FixedListenDialer>(base);
  auto errors = std::make_shared<QuietErrors>();
  auto tun_a = std::make_shared<wg::PacketPipe>(), tun_b = std::make_shared<wg::PacketPipe>();
  auto bind_b = std::make_shared<wg::Bind>(core::Context::Background(), errors, listen, false, "", wg::Reserved{});
  auto dev_b = wg::Device::New(core::Context::Background(), ex_b, tun_b, bind_b, wg::Logger{}, workers);
  const wg::Key ka = wg::NewPrivateKey(), kb = wg::NewPrivateKey();
  if (dev_b->IpcSet("private_key=" + Hex(kb) + "\npublic_key=" + Hex(wg::PublicKey(ka)) + "\nallowed_ip=10.7.0.1/32") ||
      BlockOn(ex_b, dev_b->Up())) {
    state.SkipWithError("device B did not start");
    return;
  }
  for (int i = 0; i < 5000 && listen->port.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  const std::string b_addr = "127.0.0.1:" + std::to_string(listen->port.load());
  auto bind_a = std::make_shared<wg::Bind>(core::Context::Background(), errors, base, true, b_addr, wg::Reserved{});
  auto dev_a = wg::Device::New(core::Context::Background(), ex_a, tun_a, bind_a, wg::Logger{}, workers);
  if (dev_a->IpcSet("private_key=" + Hex(ka) + "\npublic_key=" + Hex(wg::PublicKey(kb)) + "\nendpoint=" + b_addr +
                    "\nallowed_ip=10.7.0.0/24") ||
      BlockOn(ex_a, dev_a->Up())) {
    state.SkipWithError("device A did not start");
    return;
  }
  const auto packet = core::test::wg::Ipv4Udp({10, 7, 0, 1}, {10, 7, 0, 2}, 1000, 2000, std::string(kPacket - 28, 'x'));
  // Moves n packets through, at most kWindow in flight, from a task on a
  // third worker; a window that makes no progress for 200 ms counts as lost
  // (loopback drops when B falls behind).
  size_t lost = 0;
  const core::Executor ex_driver = rt.Worker(2);
  auto drive = [&](size_t n) -> core::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    size_t sent = 0, got = 0;
    while (got < n) {
      while (sent < n && sent - got < kWindow) {
        tun_a->Inject(packet);
        sent++;
      }
      auto r = co_await (tun_b->Delivered().Pop() || core::Sleep(200ms));
      if (r.index() == 0) {
        got++;
      } else {
        lost += sent - got;
        got = sent;
      }
    }
  };
  auto move = [&](size_t n) { BlockOn(ex_driver, drive(n)); };
  // operator new calls on every runtime worker (the devices, their workers
  // and the driver) together.
  auto allocs = [&] {
    uint64_t n = 0;
    for (size_t i = 0; i < rt.WorkerCount(); ++i) {
      n += BlockOn(rt.Worker(i), []() -> core::Task<uint64_t> { co_return bench::ThreadAllocs(); }());
    }
    return n;
  };
  move(1);  // the handshake
  lost = 0;
  const uint64_t allocs0 = allocs();
  for (auto _ : state) move(kBatch);
  state.counters["allocs/packet"] = double(allocs() - allocs0) / double(state.iterations() * kBatch);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBatch * kPacket));
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgIterations);
  state.counters["workers"] = dev_a->Workers();
  BlockOn(ex_a, dev_a->Close());
  BlockOn(ex_b, dev_b->Close());
}
BENCHMARK(BM_DevicePair)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
