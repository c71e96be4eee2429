// The proxy wrapper: every adapter and group is used through one Proxy, which
// forwards the adapter operations and keeps the health state that health
// checks write and the groups' selection reads: an alive flag and the last
// ten delays, once for the proxy and once per extra test URL (at most 32
// URLs when the proxy decides). URLTest measures one HTTP HEAD exchange over
// a connection dialed through the adapter.
//
// Threading: every operation may run on any task at once. The flags are
// atomic, the histories lock inside, the per-URL map and the main test URL
// sit under one reader-writer lock that no await holds.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/queue/queue.h"
#include "core/constant/adapters.h"

namespace core::adapter {

// The process-wide unified-delay switch (configuration key unified-delay):
// when set, URLTest sends its request twice and times only the second.
extern std::atomic<bool> UnifiedDelay;

extern const Error ErrStatusInconsistent;  // "response status is inconsistent with the expected status"

// The destination of a test URL: host and port (80 for http, 443 for https
// when none is given), TCP.
Result<constant::MetadataPtr> urlToMetadata(const std::string& rawURL);

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  // --- forwarded ---
  std::string Name() const override { return adapter_->Name(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::string Addr() const override { return adapter_->Addr(); }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override {
    return adapter_->DialContext(std::move(ctx), std::move(metadata), std::move(opts));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata), std::move(opts));
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        constant::MetadataPtr metadata) override {
    return adapter_->DialContextWithDialer(std::move(ctx), std::move(dialer), std::move(metadata));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               constant::MetadataPtr metadata) override {
    return adapter_->ListenPacketWithDialer(std::move(ctx), std::move(dialer), std::move(metadata));
  }
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                               constant::MetadataPtr metadata) override {
    return adapter_->StreamConnContext(std::move(ctx), std::move(c), std::move(metadata));
  }
  constant::NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  bool SupportTFO() const override { return adapter_->SupportTFO(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  bool SupportXUDP() const override { return adapter_->SupportXUDP(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

  // --- health ---
  bool Alive() const override { return alive_.load(); }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::vector<constant::DelayHistory> DelayHistoryForTestUrl(const std::string& url) const;
  std::map<std::string, std::vector<constant::DelayHistory>> ExtraDelayHistory() const override;
  uint16_t LastDelay() const override;
  uint16_t LastDelayForTestUrl(const std::string& url) const override;

  // The delay of one HEAD exchange to url through the adapter; failures are
  // recorded (delay 0, dead) where store says and returned with the delay
  // measured so far. A status outside expectedStatus (when it is not empty)
  // fails the test.
  Task<constant::DelayResult> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                      constant::DelayHistoryStoreType store) override;

  // The adapter's JSON with alive, extra, history, name, tfo, udp and xudp
  // added; keys sorted.
  Result<std::string> MarshalJSON() const override;

  const constant::ProxyAdapterPtr& Adapter() const { return adapter_; }

 private:
  struct extraProxyState {
    queue::Queue<constant::DelayHistory> history;
    std::atomic<bool> alive{true};
  };
  using StatePtr = std::shared_ptr<extraProxyState>;

  StatePtr findExtra(const std::string& url) const;
  // Stores one result as store says (after the automatic choice).
  void record(const std::string& url, constant::DelayHistoryStoreType store, bool ok, uint16_t delay);

  const constant::ProxyAdapterPtr adapter_;
  queue::Queue<constant::DelayHistory> history_;
  std::atomic<bool> alive_{true};
  mutable std::shared_mutex mu_;  // url_ and extra_
  std::string url_;
  std::map<std::string, StatePtr> extra_;
};

// A Proxy around adapter.
std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// Histories keep this many results.
inline constexpr size_t kDefaultHistoriesNum = 10;
// The proxy's own choice keeps per-URL state for at most this many URLs.
inline constexpr size_t kMaxExtraURLs = 32;

}  // namespace core::adapter
