// The core interfaces are implementable as declared, and the behaviour they
// define themselves (Proxy::Dial, Proxy::DialUDP, the "no support" defaults)
// holds.
#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"
#include "core/constant/inbound.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"
#include "core/constant/sniffer/sniffer.h"

namespace core::constant {
namespace {

// A proxy that records what its dial operations were given.
class FakeProxy final : public Proxy {
 public:
  std::string Name() const override { return "fake"; }
  AdapterType Type() const override { return AdapterType::Direct; }
  std::string Addr() const override { return "server.example:443"; }
  bool SupportUDP() const override { return true; }
  Result<std::string> MarshalJSON() const override { return std::string(R"({"type":"Direct"})"); }

  Task<Result<ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata, std::vector<dialer::Option> opts) override {
    Record(std::move(ctx), std::move(metadata), opts.size());
    co_return ErrNotSupport;
  }
  Task<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                  std::vector<dialer::Option> opts) override {
    Record(std::move(ctx), std::move(metadata), opts.size());
    co_return ErrNotSupport;
  }

  bool Alive() const override { return true; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, std::vector<constant::DelayHistory>> ExtraDelayHistory() const override { return {}; }
  uint16_t LastDelay() const override { return kNoDelay; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return kNoDelay; }
  Task<Result<uint16_t>> URLTest(ContextPtr, std::string, utils::IntRanges<uint16_t>,
                                 DelayHistoryStoreType) override {
    co_return ErrNotSupport;
  }

  ContextPtr ctx;
  MetadataPtr metadata;
  size_t opts = 99;
  Clock::time_point called_at;

 private:
  void Record(ContextPtr c, MetadataPtr m, size_t n) {
    ctx = std::move(c);
    metadata = std::move(m);
    opts = n;
    called_at = Clock::now();
  }
};

TEST(Proxy, DialAndDialUDPUseAFreshFiveSecondContextAndNoOptions) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "DialUDP" : "Dial");
    FakeProxy proxy;
    auto metadata = std::make_shared<Metadata>();
    Error err = udp ? BlockOn(proxy.DialUDP(metadata)).error() : BlockOn(proxy.Dial(metadata)).error();
    EXPECT_TRUE(err.Is(ErrNotSupport));
    ASSERT_NE(proxy.ctx, nullptr);
    EXPECT_EQ(proxy.metadata, metadata);
    EXPECT_EQ(proxy.opts, 0u);
    ASSERT_TRUE(proxy.ctx->Deadline().has_value());
    auto left = *proxy.ctx->Deadline() - proxy.called_at;
    EXPECT_GT(left, std::chrono::milliseconds(4500));
    EXPECT_LE(left, std::chrono::seconds(5));
    // The context belongs to that one dial: it is released once the dial returns.
    EXPECT_TRUE(proxy.ctx->Err().Is(ErrContextCanceled));
  }
}

TEST(ProxyAdapter, KindsWithoutDialerSupportSayNoSupport) {
  FakeProxy proxy;
  auto metadata = std::make_shared<Metadata>();
  EXPECT_TRUE(BlockOn(proxy.DialContextWithDialer(Context::Background(), nullptr, metadata)).error().Is(ErrNotSupport));
  EXPECT_TRUE(BlockOn(proxy.ListenPacketWithDialer(Context::Background(), nullptr, metadata)).error().Is(ErrNotSupport));
  EXPECT_TRUE(BlockOn(proxy.StreamConnContext(Context::Background(), nullptr, metadata)).error().Is(ErrNotSupport));
  EXPECT_EQ(proxy.SupportWithDialer(), NetWork::Invalid);
  EXPECT_FALSE(proxy.IsL3Protocol(*metadata));
  EXPECT_EQ(proxy.Unwrap(*metadata, false), nullptr);
}

// The rest only has to be implementable as declared.
class FakeRule final : public Rule {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  std::pair<bool, std::string> Match(const Metadata& m) const override { return {m.DstPort == 443, Adapter()}; }
  std::string Payload() const override { return "443"; }
  constant::RuleType RuleType() const override { return RuleType::DstPort; }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }
};

class FakeSniffer final : public sniffer::Sniffer {
 public:
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffTCP(std::span<const uint8_t>) const override { return std::string("example.com"); }
  NetWork SupportNetwork() const override { return NetWork::TCP; }
  bool SupportPort(uint16_t port) const override { return port == 443; }
};

class FakeWriteBackProxy final : public WriteBackProxy {
 public:
  void UpdateWriteBack(constant::WriteBack wb) override { wb_ = std::move(wb); }
  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    return wb_(b, std::move(from));
  }

 private:
  constant::WriteBack wb_;
};

// Compiling these is the proof.
static_assert(!std::is_abstract_v<FakeProxy>);
static_assert(!std::is_abstract_v<FakeRule>);
static_assert(!std::is_abstract_v<FakeSniffer>);
static_assert(!std::is_abstract_v<FakeWriteBackProxy>);

}  // namespace
}  // namespace core::constant
