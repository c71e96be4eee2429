// The part every proxy group shares: members gathered from providers through
// the name filters (cached per provider version, so an unchanged set of
// providers costs one compare each), the dial-failure window that starts an
// early health check, touching the providers, a test of every member, and
// the group's adapter identity on an outbound Base.
//
// Threading: every operation may run on many connection tasks at once.
// Cached member lists are immutable and swapped whole; the failure window
// lives in a shared record that its counting tasks hold, so a group may be
// released while a count or a check it started still runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/provider/filters.h"
#include "core/common/clock.h"
#include "core/common/pcre/regexp.h"
#include "core/constant/provider/provider.h"

namespace core::adapter::outboundgroup {

using ProxyList = std::vector<constant::ProxyPtr>;
using ProxyListPtr = std::shared_ptr<const ProxyList>;
using ProviderList = std::vector<constant::provider::ProxyProviderPtr>;

extern const Error ErrAllProxiesTimeout;  // "get delay: all proxies timeout"

// A group's compiled name filters (see CompileFilters).
using provider::CompileFilters;
using provider::Filters;

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  std::string Interface;
  int64_t RoutingMark = 0;
  Filters filters;
  ProviderList providers;
  // The failure window's time (null: the real clock).
  TimeSourcePtr clock;
};

class GroupBase : public outbound::Base {
 public:
  explicit GroupBase(GroupBaseOption opt);

  // The current members, never empty: the filtered members of every
  // provider in order, or the tunnel's COMPATIBLE when none is left. touch
  // counts as use of the providers (their lazy checks).
  std::vector<constant::ProxyPtr> GetProxies(bool touch) const;
  // The same list, shared: nothing is copied when the providers did not change.
  ProxyListPtr Members(bool touch) const;
  void Touch() const;
  // Tests every member against url (store kind 2: the proxy decides);
  // delays by member name, with ErrAllProxiesTimeout when none succeeded.
  Task<std::pair<std::map<std::string, uint16_t>, Error>> URLTest(ContextPtr ctx, std::string url,
                                                                   utils::IntRanges<uint16_t> expectedStatus);

  // A dial of member that failed: may start an early health check.
  void onDialFailed(constant::AdapterType memberType, const Error& err) const;
  // The first write of a counted connection succeeded.
  void onDialSuccess() const;
  // Runs every provider's health check at once; returns at once while one runs.
  Task<void> healthCheck() const;

  const ProviderList& providers() const;
  // The clock of the failure window, which the kinds time their own state on.
  const TimeSourcePtr& clock() const;
  // Whether a group health check runs, and failures counted in the window.
  bool failedTesting() const;
  int failedTimes() const;

 protected:
  // The counted dial of the load-balance, URL-test and fallback kinds:
  // group options then member's, chain gets the group, failures (also of a
  // deferred handshake's first write) feed the failure window.
  Task<Result<constant::ConnPtr>> countedDial(constant::ProxyPtr member, ContextPtr ctx,
                                              constant::MetadataPtr metadata, std::vector<dialer::Option> opts);
  // Dial and packet listen through member, not counted; on success the
  // group joins the chain.
  Task<Result<constant::ConnPtr>> dialThrough(constant::ProxyPtr member, ContextPtr ctx,
                                              constant::MetadataPtr metadata, std::vector<dialer::Option> opts);
  Task<Result<constant::PacketConnPtr>> listenThrough(constant::ProxyPtr member, ContextPtr ctx,
                                                      constant::MetadataPtr metadata,
                                                      std::vector<dialer::Option> opts);

 public:
  // The failure window and what a group check needs; held by the tasks that
  // counting and checks start.
  struct failState;

 private:
  // One provider's filtered members and the version they came from.
  struct slot {
    std::atomic<uint32_t> version{0};
    std::atomic<std::shared_ptr<const ProxyList>> proxies;
  };
  // The whole result for the provider versions it was built from.
  struct snapshot {
    std::vector<uint32_t> versions;
    ProxyListPtr members;  // may be empty: COMPATIBLE is added per call
  };

  ProxyListPtr build(const std::vector<uint32_t>& versions) const;
  ProxyListPtr filterSlot(size_t j, uint32_t version) const;

  const Filters filters_;
  const std::shared_ptr<failState> state_;
  const std::unique_ptr<slot[]> slots_;
  mutable std::atomic<std::shared_ptr<const snapshot>> snap_;
};

}  // namespace core::adapter::outboundgroup
