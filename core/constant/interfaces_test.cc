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
#include "core/testing/fakes.h"

namespace core::constant {
namespace {

// A proxy that records what its dial operations were given.
class RecordingProxy final : public test::FakeProxy {
 public:
  // The arguments only satisfy the base class; the tests here look at what the dial operations
  // record, not at this name or address.
  RecordingProxy() : FakeProxy("fake", AdapterType::Direct, /*udp=*/true, "server.example:443") {}

  // Fails with ErrNotSupport after recording, so a test that sees this error from Dial knows the
  // result was passed through unchanged.
  Task<Result<ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata, std::vector<dialer::Option> opts) override {
    Record(std::move(ctx), std::move(metadata), opts.size());
    co_return ErrNotSupport;
  }
  Task<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                  std::vector<dialer::Option> opts) override {
    // Recorded in the same fields as a TCP dial, so one set of checks serves both operations.
    Record(std::move(ctx), std::move(metadata), opts.size());
    co_return ErrNotSupport;
  }

  ContextPtr ctx;
  MetadataPtr metadata;
  // Starts at a value the test does not expect, so the check for 0 passes only if a dial really
  // stored its option count.
  size_t opts = 99;
  Clock::time_point called_at;

 private:
  // Keeps the context alive after the dial has returned, which lets a test still read its deadline
  // and its final error.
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
    // A new proxy for each pass, so values left by Dial cannot satisfy the checks on DialUDP.
    RecordingProxy proxy;
    auto metadata = std::make_shared<Metadata>();
    // Both branches are reduced to their error because the two results have different types, which
    // one conditional expression could not yield.
    Error err = udp ? BlockOn(proxy.DialUDP(metadata)).error() : BlockOn(proxy.Dial(metadata)).error();
    EXPECT_TRUE(err.Is(ErrNotSupport));
    // ASSERT rather than EXPECT, since the lines below dereference the context.
    ASSERT_NE(proxy.ctx, nullptr);
    EXPECT_EQ(proxy.metadata, metadata);
    EXPECT_EQ(proxy.opts, 0u);
    ASSERT_TRUE(proxy.ctx->Deadline().has_value());
    // The deadline was set before called_at was taken, so the difference cannot exceed 5 s; the
    // lower bound allows 500 ms of delay between the two moments.
    auto left = *proxy.ctx->Deadline() - proxy.called_at;
    EXPECT_GT(left, std::chrono::milliseconds(4500));
    EXPECT_LE(left, std::chrono::seconds(5));
    // The context belongs to that one dial: it is released once the dial returns.
    EXPECT_TRUE(proxy.ctx->Err().Is(ErrContextCanceled));
  }
}

TEST(ProxyAdapter, KindsWithoutDialerSupportSayNoSupport) {
  RecordingProxy proxy;
  auto metadata = std::make_shared<Metadata>();
  // RecordingProxy overrides none of the operations called in this test, so the answers come from
  // its base classes.
  EXPECT_TRUE(BlockOn(proxy.DialContextWithDialer(Context::Background(), nullptr, metadata)).error().Is(ErrNotSupport));
  EXPECT_TRUE(BlockOn(proxy.ListenPacketWithDialer(Context::Background(), nullptr, metadata)).error().Is(ErrNotSupport));
  EXPECT_TRUE(BlockOn(proxy.StreamConnContext(Context::Background(), nullptr, metadata)).error().Is(ErrNotSupport));
  EXPECT_EQ(proxy.SupportWithDialer(), NetWork::Invalid);
  EXPECT_FALSE(proxy.IsL3Protocol(*metadata));
  EXPECT_EQ(proxy.Unwrap(*metadata, false), nullptr);
}

// The rest only has to be implementable as declared (the rule: test::FakeRule).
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
    // UpdateWriteBack has to come first: calling an empty std::function throws
    // std::bad_function_call.
    return wb_(b, std::move(from));
  }

 private:
  constant::WriteBack wb_;
};

// Compiling these is the proof.
static_assert(!std::is_abstract_v<RecordingProxy>);
// A pure virtual function added to an interface but not to its fake leaves the class abstract and
// stops the build here.
static_assert(!std::is_abstract_v<test::FakeRule>);
static_assert(!std::is_abstract_v<FakeSniffer>);
static_assert(!std::is_abstract_v<FakeWriteBackProxy>);

}  // namespace
}  // namespace core::constant
