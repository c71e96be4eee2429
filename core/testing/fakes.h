// Test doubles for the outbound, rule and resolver interfaces: proxied
// connections over any connection, a proxy whose dials a test supplies, a
// rule with a predicate, a resolver that knows a fixed set of names and one
// that answers every name alike. Doubles that record or script something
// of their own derive from these and override only that.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/sync.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/constant/rule.h"
#include "core/constant/wrapper.h"

namespace core::test {

// A proxied stream over up with a fixed chain and remote destination. It
// forwards the stream interface (half-close, deadlines, addresses, executor,
// NeedHandshake) to up, but is opaque to a copier: it does not offer up as
// its Upstream, so every byte goes through its own Read and Write, where a
// subclass may record or change them. AppendToChains leaves the chain as it
// was given.
class ConnOver : public net::WrapperConnOf<constant::Conn, net::Conn> {
 public:
  explicit ConnOver(net::ConnPtr up, constant::Chain chain = {}, std::string remoteDestination = "")
      : WrapperConnOf(std::move(up)), chain_(std::move(chain)), remote_(std::move(remoteDestination)) {}

  net::ConnPtr Upstream() const override { return nullptr; }

  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return remote_; }

 private:
  const constant::Chain chain_;
  const std::string remote_;
};

// The same for packet connections.
class PacketConnOver : public net::WrapperPacketConnOf<constant::PacketConn, net::PacketConn> {
 public:
  explicit PacketConnOver(net::PacketConnPtr up, constant::Chain chain = {}, std::string remoteDestination = "")
      : WrapperPacketConnOf(std::move(up)), chain_(std::move(chain)), remote_(std::move(remoteDestination)) {}

  net::PacketConnPtr Upstream() const override { return nullptr; }

  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return remote_; }

 private:
  const constant::Chain chain_;
  const std::string remote_;
};

// A proxy with a name, a type and a UDP flag. DialContext and
// ListenPacketContext call the hooks when set (they must stay alive while a
// dial runs: keep the proxy alive) and fail with ErrNotSupport otherwise. The
// health state is neutral: alive, no history, kNoDelay; URLTest fails with
// ErrNotSupport. Set the public fields before the proxy is shared.
class FakeProxy : public constant::Proxy {
 public:
  using DialHook = std::function<Task<Result<constant::ConnPtr>>(ContextPtr, constant::MetadataPtr,
                                                                 std::vector<dialer::Option>)>;
  using ListenHook = std::function<Task<Result<constant::PacketConnPtr>>(ContextPtr, constant::MetadataPtr,
                                                                         std::vector<dialer::Option>)>;

  explicit FakeProxy(std::string name = "proxy", constant::AdapterType type = constant::AdapterType::Direct,
                     bool udp = true, std::string addr = "")
      : name_(std::move(name)), type_(type), udp_(udp), addr_(std::move(addr)) {}

  DialHook dial;
  ListenHook listen;

  std::string Name() const override { return name_; }
  constant::AdapterType Type() const override { return type_; }
  std::string Addr() const override { return addr_; }
  bool SupportUDP() const override { return udp_; }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m,
                                                            std::vector<dialer::Option> opts) override;

  bool Alive() const override { return true; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, std::vector<constant::DelayHistory>> ExtraDelayHistory() const override { return {}; }
  uint16_t LastDelay() const override { return kNoDelay; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return kNoDelay; }
  Task<constant::DelayResult> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                      constant::DelayHistoryStoreType store) override;

 private:
  const std::string name_;
  const constant::AdapterType type_;
  const bool udp_;
  const std::string addr_;
};

// A FakeProxy whose health the test scripts: the main alive flag, the flag
// for any test URL and the delay for it (kNoDelay while not alive for the
// URL). The groups' choices read these.
class ScriptedHealthProxy : public FakeProxy {
 public:
  explicit ScriptedHealthProxy(std::string name, constant::AdapterType type = constant::AdapterType::Vmess,
                               bool udp = true)
      : FakeProxy(std::move(name), type, udp) {}

  // Alive (both flags) with delay ms, or dead (both flags).
  void Health(bool alive, uint16_t ms = kNoDelay) {
    main.store(alive);
    forUrl.store(alive);
    delay.store(ms);
  }

  std::atomic<bool> main{true};
  std::atomic<bool> forUrl{true};
  std::atomic<uint16_t> delay{kNoDelay};

  bool Alive() const override { return main.load(); }
  bool AliveForTestUrl(const std::string&) const override { return forUrl.load(); }
  uint16_t LastDelay() const override { return main.load() ? delay.load() : kNoDelay; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return forUrl.load() ? delay.load() : kNoDelay; }
};

// Knows the names it was given: LookupIP answers a name's addresses,
// LookupIPv4 and LookupIPv6 the ones of that family (possibly none). An IP
// literal answers itself, as the DNS resolver does (ErrIPVersion when the
// family does not fit). Any other name fails with `unknown` ("no such host"
// when not given). Usable (Invalid() true); ExchangeContext fails with
// ErrNotSupport.
class StaticResolver : public resolver::Resolver {
 public:
  using Names = std::map<std::string, resolver::IPList>;
  explicit StaticResolver(Names names = {}, Error unknown = {});

  Task<Result<resolver::MsgPtr>> ExchangeContext(ContextPtr ctx, resolver::MsgPtr m) override;
  bool Invalid() const override { return true; }
  Task<Result<resolver::IPList>> LookupIP(ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IPList>> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IPList>> LookupIPv6(ContextPtr ctx, std::string host) override;

 private:
  // family: 0 any, 4 or 6.
  Result<resolver::IPList> Answer(const std::string& host, int family) const;

  const Names names_;
  const Error unknown_;
};

// A rule whose Match asks a predicate (every connection when none is given)
// and counts the questions; target, payload, type and what it needs before
// matching are fixed at construction.
class FakeRule final : public constant::Rule {
 public:
  using Pred = std::function<bool(const constant::Metadata&)>;
  explicit FakeRule(std::string target, Pred pred = nullptr, bool resolve = false, bool process = false,
                    constant::RuleType type = constant::RuleType::Domain, std::string payload = "payload")
      : target_(std::move(target)), pred_(std::move(pred)), resolve_(resolve), process_(process), type_(type),
        payload_(std::move(payload)) {}

  std::string Adapter() const override { return target_; }
  std::pair<bool, std::string> Match(const constant::Metadata& m) const override {
    asked++;
    return {!pred_ || pred_(m), target_};
  }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }
  bool ShouldFindProcess() const override { return process_; }
  bool ShouldResolveIP() const override { return resolve_; }

  mutable std::atomic<int> asked{0};

 private:
  const std::string target_;
  const Pred pred_;
  const bool resolve_, process_;
  const constant::RuleType type_;
  const std::string payload_;
};

// Answers every name alike: the addresses of `answer` of the family asked
// for (IPv4-mapped ones count as IPv4), or `err` when set. A lookup waits
// until `gate` is set (at once unless built closed) and is recorded: "ip
// <host>", "v4 <host>" or "v6 <host>". Invalid() answers `usable`;
// ExchangeContext fails with ErrNotSupport.
class FakeResolver final : public resolver::Resolver {
 public:
  explicit FakeResolver(resolver::IPList answer, Error err = {}, bool usable = true, bool open = true);

  Task<Result<resolver::MsgPtr>> ExchangeContext(ContextPtr ctx, resolver::MsgPtr m) override;
  bool Invalid() const override { return usable_; }
  Task<Result<resolver::IPList>> LookupIP(ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IPList>> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<Result<resolver::IPList>> LookupIPv6(ContextPtr ctx, std::string host) override;

  std::vector<std::string> Calls() const;

  Event gate;
  std::atomic<int> lookups{0};
  std::atomic<bool> waiting{false};  // a lookup has started

 private:
  Task<Result<resolver::IPList>> Answer(std::string call, int family);

  const resolver::IPList answer_;
  const Error err_;
  const bool usable_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace core::test
