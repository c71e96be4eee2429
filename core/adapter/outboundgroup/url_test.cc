/*
 * Picks a member for each call through fast: a living hand choice first, then a recent computed
 * result, then a new computation. compute compares the delays recorded for the test URL and stores
 * its pick in fastNode_, which the next computation treats as the member in use. Set and ForceSet
 * change just the hand choice's name, which fast looks up in the current list. Dials, listens,
 * queries and the JSON view all take their member from fast.
 */
#include "core/adapter/outboundgroup/url_test.h"

#include <nlohmann/json.hpp>

namespace core::adapter::outboundgroup {

urlTestOption urlTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTest& u) { u.tolerance_ = tolerance; };
}

URLTest::URLTest(URLTestOption opt)
    : GroupBase([&] {
        opt.base.Type = constant::AdapterType::URLTest;
        return std::move(opt.base);
      }()),
      disableUDP_(opt.DisableUDP),
      testUrl_(std::move(opt.URL)),
      expectedStatus_(std::move(opt.ExpectedStatus)) {}

std::shared_ptr<URLTest> NewURLTest(URLTestOption opt, const std::vector<urlTestOption>& options) {
  auto u = std::make_shared<URLTest>(std::move(opt));
  // Options run before the pointer is returned, so tolerance_ is written while no connection can
  // be reading it.
  for (const urlTestOption& o : options) o(*u);
  return u;
}

constant::ProxyPtr URLTest::compute(const ProxyList& members) const {
  constant::ProxyPtr node = fastNode_.load();
  // The first member is the starting candidate whatever its state.
  const constant::ProxyPtr* candidate = &members[0];
  uint16_t best = members[0]->LastDelayForTestUrl(testUrl_);
  // The loop starts at index 1, so a member in use that is first in the list leaves this true and
  // gets no benefit from the tolerance.
  bool absent = true;
  for (size_t i = 1; i < members.size(); ++i) {
    const constant::ProxyPtr& p = members[i];
    if (node && p->Name() == node->Name()) absent = false;
    if (p->AliveForTestUrl(testUrl_)) {
      const uint16_t delay = p->LastDelayForTestUrl(testUrl_);
      // Strictly less, so of two members with equal delays the earlier one stays the candidate.
      if (delay < best) {
        candidate = &p;
        best = delay;
      }
    }
  }
  // The sum wraps in 16 bits like the delays it is compared with.
  const auto limit = static_cast<uint16_t>(best + tolerance_);
  // With a best delay of 150 and a tolerance of 50 the limit is 200: a member in use at 200 stays,
  // one at 201 is replaced.
  if (!node || absent || !node->AliveForTestUrl(testUrl_) || node->LastDelayForTestUrl(testUrl_) > limit) {
    node = *candidate;
    fastNode_.store(node);
  }
  return node;
}

constant::ProxyPtr URLTest::fast(bool touch) const {
  ProxyListPtr members = Members(touch);
  if (std::shared_ptr<const std::string> sel = selected_.load()) {
    for (const constant::ProxyPtr& p : *members) {
      // Asks for the general state, not the one for the test URL, so a hand choice that fails just
      // the test URL keeps its place.
      if (p->Alive() && p->Name() == *sel) {
        // Makes the hand choice the member in use for the next computation, so the tolerance can
        // favour it there.
        fastNode_.store(p);
        return p;
      }
    }
  }
  const TimeSourcePtr& clk = clock();
  auto fresh = [&](const std::shared_ptr<const computation>& c) {
    return c && clk->Monotonic() - c->start < kFastWait;
  };
  if (std::shared_ptr<const computation> last = fastLast_.load(); fresh(last)) return last->node;
  // Callers that arrive during a computation wait for it and share its result.
  std::lock_guard lk(fastMu_);
  // Checked again because another caller may have finished a computation while this one waited for
  // the lock.
  if (std::shared_ptr<const computation> last = fastLast_.load(); fresh(last)) return last->node;
  // Read before the walk, so the window counts from the computation's start.
  const TimeSource::MonoTime start = clk->Monotonic();
  constant::ProxyPtr node = compute(*members);
  fastLast_.store(std::make_shared<const computation>(computation{start, node}));
  return node;
}

Error URLTest::Set(const std::string& name) {
  for (const constant::ProxyPtr& p : *Members(false)) {
    if (p->Name() == name) {
      // Stored before fast runs, so that call already sees the new name and, if the member is
      // alive, records it in fastNode_.
      selected_.store(std::make_shared<const std::string>(name));
      (void)fast(false);
      return Error();
    }
  }
  return ErrProxyNotExist;
}

void URLTest::ForceSet(const std::string& name) { selected_.store(std::make_shared<const std::string>(name)); }

constant::ProxyPtr URLTest::Unwrap(const constant::Metadata&, bool touch) { return fast(touch); }

Task<Result<constant::ConnPtr>> URLTest::DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                     std::vector<dialer::Option> opts) {
  return countedDial(fast(true), std::move(ctx), std::move(metadata), std::move(opts));
}

Task<Result<constant::PacketConnPtr>> URLTest::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                                   std::vector<dialer::Option> opts) {
  return listenThrough(fast(true), std::move(ctx), std::move(metadata), std::move(opts));
}

bool URLTest::SupportUDP() const {
  if (disableUDP_) return false;
  return fast(false)->SupportUDP();
}

bool URLTest::IsL3Protocol(const constant::Metadata& metadata) const { return fast(false)->IsL3Protocol(metadata); }

Result<std::string> URLTest::MarshalJSON() const {
  nlohmann::json all = nlohmann::json::array();
  for (const constant::ProxyPtr& p : *Members(false)) all.push_back(p->Name());
  nlohmann::json j = nlohmann::json::object();
  j["all"] = std::move(all);
  j["expected"] = expectedStatus_;
  j["now"] = Now();
  j["testUrl"] = testUrl_;
  j["type"] = std::string(constant::String(Type()));
  return j.dump();
}

}  // namespace core::adapter::outboundgroup
