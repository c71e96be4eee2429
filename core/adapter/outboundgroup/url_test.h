// The URL-test group: routes through its fastest member for the group's
// test URL, judged by the delays the providers' health checks recorded. A
// tolerance keeps the member in use until another is faster by more than it,
// so small changes of delay do not move traffic back and forth; a member
// chosen by hand wins while it is alive. The automatic choice is computed at
// most once per ten seconds and shared by every connection meanwhile.
//
// Threading: fast runs on every connection and on rule matching. The hand
// choice, the member in use and the last computation are shared pointers
// swapped whole, so a read is one atomic load; one computation runs at a
// time (a short walk without I/O, under a lock that no await holds).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/selector.h"

namespace core::adapter::outboundgroup {

struct URLTestOption {
  GroupBaseOption base;  // Type is set to URLTest; base.clock times the window
  bool DisableUDP = false;
  std::string URL;
  std::string ExpectedStatus;
};

class URLTest;
using urlTestOption = std::function<void(URLTest&)>;
// Another member takes over only when faster by more than tolerance ms.
urlTestOption urlTestWithTolerance(uint16_t tolerance);

class URLTest final : public outboundgroup::GroupBase, public SelectAble {
 public:
  // How long one computation of the automatic choice serves.
  static constexpr std::chrono::seconds kFastWait{10};

  explicit URLTest(URLTestOption opt);

  // The member in use: the live hand choice, else the automatic choice.
  constant::ProxyPtr fast(bool touch) const;
  std::string Now() const { return fast(false)->Name(); }
  // Fails with ErrProxyNotExist (nothing changes) when no current member has
  // exactly that name.
  Error Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;

  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  // {"all", "expected", "now", "testUrl", "type": "URLTest"}.
  Result<std::string> MarshalJSON() const override;

  uint16_t tolerance() const { return tolerance_; }

 private:
  friend urlTestOption urlTestWithTolerance(uint16_t tolerance);

  struct computation {
    TimeSource::MonoTime start;
    constant::ProxyPtr node;
  };
  constant::ProxyPtr compute(const ProxyList& members) const;

  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  uint16_t tolerance_ = 0;
  // Null: no hand choice.
  std::atomic<std::shared_ptr<const std::string>> selected_;
  mutable std::atomic<constant::ProxyPtr> fastNode_;
  mutable std::mutex fastMu_;  // one computation at a time
  mutable std::atomic<std::shared_ptr<const computation>> fastLast_;
};

std::shared_ptr<URLTest> NewURLTest(URLTestOption opt, const std::vector<urlTestOption>& options = {});

}  // namespace core::adapter::outboundgroup
