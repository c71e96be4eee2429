/*
 * Picks one live member of a group and sends each connection through it. Dials, capability queries
 * and the JSON report all go through findAliveProxy, so they follow the same rule, though each
 * makes its own walk and may get a different member as health changes. The hand choice in
 * selected_ is the only state changed here: choose and ForceSet store it, and a walk may clear it,
 * even one made by a const query.
 */
#include "core/adapter/outboundgroup/fallback.h"

#include <nlohmann/json.hpp>

#include "core/common/runtime.h"

namespace core::adapter::outboundgroup {

Fallback::Fallback(FallbackOption opt)
    : GroupBase([&] {
        // The type must be set before the base is built from these options. Only opt.base is moved
        // out here, so the initializers below still find the other fields intact.
        opt.base.Type = constant::AdapterType::Fallback;
        return std::move(opt.base);
      }()),
      disableUDP_(opt.DisableUDP),
      testUrl_(std::move(opt.URL)),
      expectedStatus_(std::move(opt.ExpectedStatus)) {}

std::shared_ptr<Fallback> NewFallback(FallbackOption opt) { return std::make_shared<Fallback>(std::move(opt)); }

// With members A, B, C and B chosen but dead, the walk skips A unchecked, drops the choice and
// tries C. If C is dead too it returns A; the next walk has no choice and starts at A.
constant::ProxyPtr Fallback::findAliveProxy(bool touch) const {
  ProxyListPtr members = Members(touch);
  std::shared_ptr<const std::string> sel = selected_.load();
  for (const constant::ProxyPtr& p : *members) {
    if (sel) {
      if (p->Name() != *sel) continue;
      if (p->AliveForTestUrl(testUrl_)) return p;
      // Found dead: the choice goes (unless a newer one replaced it
      // meanwhile) and the walk goes on after it.
      selected_.compare_exchange_strong(sel, nullptr);
      // A failed exchange loads the newer choice into sel. Resetting it lets this walk take the
      // next live member; the newer choice counts from the next walk.
      sel = nullptr;
      continue;
    }
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  // front() needs a non-empty list.
  return members->front();
}

constant::ProxyPtr Fallback::choose(const std::string& name, bool* test) {
  for (const constant::ProxyPtr& p : *Members(false)) {
    if (p->Name() == name) {
      // Stored before any test, so a walk that runs before the test's result arrives can still
      // drop a dead choice.
      selected_.store(std::make_shared<const std::string>(name));
      *test = !p->AliveForTestUrl(testUrl_);
      return p;
    }
  }
  return nullptr;
}

Task<void> Fallback::testMember(constant::ProxyPtr member, std::string url, std::string expectedStatus) {
  // A text that does not parse accepts any status.
  Result<utils::IntRanges<uint16_t>> ranges = utils::NewIntRanges<uint16_t>(expectedStatus);
  utils::IntRanges<uint16_t> expected = ranges.ok() ? *ranges : utils::IntRanges<uint16_t>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSetTestTimeout);
  Task<constant::DelayResult> t =
      member->URLTest(ctx, std::move(url), std::move(expected), constant::DelayHistoryStoreType::Extra);
  (void)co_await std::move(t);  // the next walk reads the member's new state
  cancel();
}

Error Fallback::Set(const std::string& name) {
  bool test = false;
  constant::ProxyPtr member = choose(name, &test);
  if (!member) return ErrProxyNotExist;
  if (test) {
    // Set may be called off a worker thread; the test then runs on an executor from the default
    // runtime.
    std::optional<Executor> w = CurrentWorker();
    Spawn(w ? *w : Runtime::Default().NextExecutor(), testMember(member, testUrl_, expectedStatus_));
  }
  return Error();
}

Task<Error> Fallback::SetAsync(std::string name) {
  bool test = false;
  constant::ProxyPtr member = choose(name, &test);
  if (!member) co_return ErrProxyNotExist;
  if (test) co_await testMember(member, testUrl_, expectedStatus_);
  co_return Error();
}

// Neither membership nor liveness is checked, and no test is started.
void Fallback::ForceSet(const std::string& name) { selected_.store(std::make_shared<const std::string>(name)); }

constant::ProxyPtr Fallback::Unwrap(const constant::Metadata&, bool touch) { return findAliveProxy(touch); }

Task<Result<constant::ConnPtr>> Fallback::DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                      std::vector<dialer::Option> opts) {
  return countedDial(findAliveProxy(true), std::move(ctx), std::move(metadata), std::move(opts));
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                                    std::vector<dialer::Option> opts) {
  return listenThrough(findAliveProxy(true), std::move(ctx), std::move(metadata), std::move(opts));
}

bool Fallback::SupportUDP() const {
  if (disableUDP_) return false;
  return findAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& metadata) const {
  return findAliveProxy(false)->IsL3Protocol(metadata);
}

Result<std::string> Fallback::MarshalJSON() const {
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
