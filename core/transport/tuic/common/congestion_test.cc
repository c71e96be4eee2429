// Controllers installed on real QUIC connections (our client and server on
// loopback) and driven over an in-process path with 2% loss each way and a
// 20 ms round trip: each chosen sender delivers a bounded upload intact, a
// name the choice does not know leaves the installed controller alone, and
// Brutal installed through the same hook holds its configured rate.
#include "core/transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <tuple>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/udp_conn.h"
#include "core/common/task_group.h"
#include "core/transport/quic/test_tls.h"
#include "core/transport/hysteria/congestion/brutal.h"
#include "core/transport/quic/lossy_packet_conn.h"
#include "core/transport/tuic/congestion/controllers.h"

namespace core::transport::tuic {
namespace tuic_cc_test {

using namespace std::chrono_literals;
using quic::ConnectionPtr;
using quic::StreamPtr;

constexpr auto kWait = 60s;  // bound of every dial, accept and transfer

net::PacketConnPtr LossyUdp(const Executor& ex, uint32_t seed) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return quic::LossyPacketConn::Wrap(0.02, 10ms, seed)(net::UdpConn::New(std::move(s)));
}

using quic::test_tls::ClientTls;
using quic::test_tls::Pki;
using quic::test_tls::ServerTls;

// Position-sensitive, so a reordered or altered byte shows.
uint64_t Fnv(uint64_t h, std::span<const uint8_t> p) {
  for (uint8_t b : p) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + 7 + (i >> 12));
  return v;
}

// Reads every stream to its end and answers with the byte count and the
// hash of what arrived (16 bytes), then ends the stream.
struct SinkServer {
  Executor ex = Runtime::Default().Worker(0);
  quic::ListenerPtr listener;
  ContextPtr ctx;
  CancelFunc stop;  // ends the connection loops, closing their connections
  TaskGroup tasks;
  SinkServer() {
    std::tie(ctx, stop) = WithCancel(Context::Background());
    auto l = quic::Listen(LossyUdp(ex, 1), ServerTls(), quic::Config{});
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
    tasks.SpawnFn(ex, [this]() -> Task<void> {
      for (;;) {
        auto c = co_await listener->Accept(nullptr);
        if (!c.ok()) co_return;
        tasks.SpawnFn(ex, [conn = *c, ctx = ctx]() -> Task<void> {
          for (;;) {
            auto s = co_await conn->AcceptStream(ctx);
            if (!s.ok()) {
              conn->CloseWithError(0, "");  // the client's close may have been lost
              co_return;
            }
            SpawnFn(conn->GetExecutor(), [s = *s]() -> Task<void> {
              (void)s->SetDeadline(std::chrono::steady_clock::now() + kWait);
              std::vector<uint8_t> buf(64 * 1024);
              uint64_t n = 0, h = kFnvStart;
              for (;;) {
                IoResult r = co_await s->Read(buf);
                n += r.n;
                h = Fnv(h, std::span(buf.data(), r.n));
                if (r.err.Is(ErrEOF)) break;
                if (r.err) co_return;
              }
              uint8_t reply[16];
              for (int i = 0; i < 8; i++) {
                reply[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
                reply[8 + i] = static_cast<uint8_t>(h >> (56 - 8 * i));
              }
              (void)co_await s->Write(reply);
              (void)s->CloseWrite();
            });
          }
        });
      }
    });
  }
  ~SinkServer() {
    (void)listener->Close();  // ends the accept loop
    stop();
    BlockOn(ex, tasks.Join());
  }
};

const Executor& ClientEx() {
  static Executor ex = Runtime::Default().Worker(1);
  return ex;
}

ConnectionPtr DialSink(const SinkServer& server) {
  auto c = BlockOn(ClientEx(), [](net::Addr to) -> Task<Result<ConnectionPtr>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    auto r = co_await quic::Dial(ctx, LossyUdp(ClientEx(), 2), to, ClientTls(), quic::Config{});
    cancel();
    co_return r;
  }(server.listener->Addr()));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

struct Upload {
  bool intact = false;
  double seconds = 0;
  double MbitPerSecond(size_t size) const { return seconds > 0 ? size * 8 / seconds / 1e6 : 0; }
};

// Uploads size bytes on a new stream and waits for the server's count and
// hash; the time runs from the first write to the answer.
Upload UploadTo(const ConnectionPtr& conn, size_t size) {
  return BlockOn(ClientEx(), [](ConnectionPtr conn, size_t size) -> Task<Upload> {
    Upload out;
    auto s = conn->OpenStream();
    if (!s.ok()) {
      ADD_FAILURE() << s.error().Message();
      co_return out;
    }
    StreamPtr stream = *s;
    (void)stream->SetDeadline(std::chrono::steady_clock::now() + kWait);
    auto data = Payload(size);
    auto start = std::chrono::steady_clock::now();
    TaskGroup writer;
    writer.SpawnFn(conn->GetExecutor(), [stream, &data]() -> Task<void> {
      IoResult w = co_await stream->Write(data);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_FALSE(stream->CloseWrite());
    });
    std::vector<uint8_t> got, buf(64);
    for (;;) {
      IoResult r = co_await stream->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) {
        EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
        break;
      }
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_await writer.Join();
    uint64_t n = 0, h = 0;
    if (got.size() == 16) {
      for (int i = 0; i < 8; i++) {
        n = n << 8 | got[i];
        h = h << 8 | got[8 + i];
      }
    }
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(n, size);
    EXPECT_EQ(h, Fnv(kFnvStart, data));
    out.intact = got.size() == 16 && n == size && h == Fnv(kFnvStart, data);
    co_return out;
  }(conn, size));
}

TEST(TuicCongestion, EachChosenSenderDeliversThroughLossAndDelay) {
  constexpr size_t kSize = 3 << 20;
  for (const char* name : {"cubic", "new_reno", "bbr"}) {
    SCOPED_TRACE(name);
    SinkServer server;
    ConnectionPtr conn = DialSink(server);
    ASSERT_TRUE(conn);
    BlockOn(ClientEx(), [](ConnectionPtr c, const char* n) -> Task<void> {
      SetCongestionController(*c, n, 32);  // where a client installs it: right after the dial
      co_return;
    }(conn, name));
    Upload u = UploadTo(conn, kSize);
    EXPECT_TRUE(u.intact);
    std::cout << name << ": 3 MiB through 2% loss, 20 ms RTT in " << u.seconds << " s ("
              << u.MbitPerSecond(kSize) << " Mbit/s)\n";
    conn->CloseWithError(0, "");
  }
}

// Counts the packets a connection sends through it, passing every call on
// to a CUBIC sender.
class CountingController final : public quic::CongestionController {
 public:
  explicit CountingController(const net::Addr& remote)
      : inner_(congestion::NewCongestionController("cubic", remote, 32)) {}
  std::atomic<int64_t> sent{0};

  bool CanSend(quic::ByteCount f) override { return inner_->CanSend(f); }
  quic::ByteCount GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(quic::Time now) const override { return inner_->HasPacingBudget(now); }
  bool InRecovery() const override { return inner_->InRecovery(); }
  bool InSlowStart() const override { return inner_->InSlowStart(); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnPacketAcked(quic::PacketNumber n, quic::ByteCount b, quic::ByteCount f, quic::Time t) override {
    inner_->OnPacketAcked(n, b, f, t);
  }
  void OnPacketLost(quic::PacketNumber n, quic::ByteCount b, quic::ByteCount f) override {
    inner_->OnPacketLost(n, b, f);
  }
  void OnPacketSent(quic::Time t, quic::ByteCount f, quic::PacketNumber n, quic::ByteCount b, bool r) override {
    sent.fetch_add(1);
    inner_->OnPacketSent(t, f, n, b, r);
  }
  void OnRetransmissionTimeout(bool r) override { inner_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(quic::ByteCount s) override { inner_->SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const quic::RTTStats* s) override { inner_->SetRTTStatsProvider(s); }
  quic::Time TimeUntilSend(quic::ByteCount f) override { return inner_->TimeUntilSend(f); }

 private:
  std::unique_ptr<quic::CongestionController> inner_;
};

TEST(TuicCongestion, OnlyExactNamesReplaceTheController) {
  SinkServer server;
  ConnectionPtr conn = DialSink(server);
  ASSERT_TRUE(conn);
  auto counting = std::make_shared<CountingController>(conn->RemoteAddr());
  conn->SetCongestionControl(counting);
  auto choose_and_upload = [&](const char* name) {
    BlockOn(ClientEx(), [](ConnectionPtr c, const char* n) -> Task<void> {
      SetCongestionController(*c, n, 32);
      co_return;
    }(conn, name));
    int64_t before = counting->sent.load();
    EXPECT_TRUE(UploadTo(conn, 64 << 10).intact);
    return counting->sent.load() - before;
  };
  for (const char* unknown : {"Cubic", "BBR", "newreno", "new-reno", " cubic", ""}) {
    EXPECT_GT(choose_and_upload(unknown), 0) << '"' << unknown << "\" replaced the controller";
  }
  EXPECT_EQ(choose_and_upload("new_reno"), 0) << "\"new_reno\" left the controller in place";
  conn->CloseWithError(0, "");
}

TEST(TuicCongestion, BrutalThroughTheHookHoldsItsRateDespiteLoss) {
  // 20 Mbit/s for about 3 s. The band is wide because the machine is shared;
  // a sender that backed off on 2% loss would land far below it.
  constexpr uint64_t kBytesPerSecond = 2'500'000;
  constexpr size_t kSize = 7'500'000;
  SinkServer server;
  ConnectionPtr conn = DialSink(server);
  ASSERT_TRUE(conn);
  conn->SetCongestionControl(hysteria::congestion::NewBrutalSender(kBytesPerSecond));
  Upload u = UploadTo(conn, kSize);
  EXPECT_TRUE(u.intact);
  double mbit = u.MbitPerSecond(kSize);
  std::cout << "brutal at 20 Mbit/s: " << kSize << " bytes through 2% loss, 20 ms RTT in " << u.seconds
            << " s (" << mbit << " Mbit/s)\n";
  EXPECT_GE(mbit, 10.0);
  EXPECT_LE(mbit, 26.0);
  conn->CloseWithError(0, "");
}

}  // namespace tuic_cc_test
}  // namespace core::transport::tuic
