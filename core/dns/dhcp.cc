/*
 * Sends DNS messages to the servers that a DHCP lookup on one interface yields. An exchange goes
 * through invalidate, which limits how often the interface is checked, then resolve, which may
 * spawn discover and returns or waits for the server list, and last batchExchange. Exchanges and
 * the background discovery meet in the fields under lock, which is not held across a co_await. A
 * non-null done event marks a running discovery, so that a second one is not started, and wakes
 * the exchanges waiting for it.
 */
#include "core/dns/dhcp.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/common/hostport.h"
#include "core/common/task_group.h"
#include "core/component/dhcp/dhcp.h"
#include "core/component/iface/iface.h"

namespace core::dns {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kRecheck = std::chrono::seconds(20);
constexpr auto kDiscoveryLimit = std::chrono::seconds(60);

// The interface exists and has an IPv4 address.
Task<Error> CheckInterface(std::string name) {
  auto resolving = iface::ResolveInterface(std::move(name));
  Result<iface::InterfacePtr> ifi = co_await std::move(resolving);
  if (!ifi.ok()) co_return ifi.error();
  // Just the success counts here; the address itself is dropped.
  Result<IPPrefix> v4 = (*ifi)->PickIPv4Addr(IPAddr());
  if (!v4.ok()) co_return v4.error();
  co_return Error{};
}

}  // namespace

dhcpClient::dhcpClient(std::string ifaceName, TimeSourcePtr clock, DiscoverFunc discover, CheckFunc check)
    : ifaceName(std::move(ifaceName)),
      clock(clock ? std::move(clock) : RealTime()),
      discoverFn(discover ? std::move(discover) : DiscoverFunc(dhcp::ResolveDNSFromDHCP)),
      checkFn(check ? std::move(check) : CheckFunc(CheckInterface)) {}

std::string dhcpClient::Address() {
  std::lock_guard lk(lock);
  std::string out;
  if (!clients) return out;
  for (const ClientPtr& c : *clients) {
    if (!out.empty()) out += ",";
    out += c->Address();
  }
  return out;
}

Task<Result<MsgPtr>> dhcpClient::Exchange(MsgPtr m) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
  Result<MsgPtr> r = co_await ExchangeContext(ctx, m);
  cancel();
  co_return r;
}

Task<Result<MsgPtr>> dhcpClient::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  Got got = co_await resolve(ctx);
  // The error goes first: after a failed interface check the old servers may still be listed, and
  // they are then not asked.
  if (got.err) co_return got.err;
  BatchResult r = co_await batchExchange(ctx, got.clients, m);
  if (r.err) co_return r.err;
  co_return r.msg;
}

Task<Result<bool>> dhcpClient::invalidate() {
  {
    std::lock_guard lk(lock);
    const auto now = clock->Monotonic();
    if (now < ifaceInvalidate) co_return false;
    // Set before the check runs, so exchanges arriving meanwhile skip it and a failed check is not
    // repeated sooner either. After a check at 100 s, a call at 119 s returns false and one at 120
    // s checks again.
    ifaceInvalidate = now + kRecheck;
  }
  auto checking = checkFn(ifaceName);
  Error e = co_await std::move(checking);
  if (e) co_return e;
  co_return true;
}

Task<dhcpClient::Got> dhcpClient::resolve(ContextPtr ctx) {
  Result<bool> due = co_await invalidate();
  {
    std::lock_guard lk(lock);
    if (!due.ok()) {
      err = due.error();
    } else if (*due && !done) {
      // Created under the lock that tested it, so two exchanges cannot both start a discovery.
      done = std::make_shared<Event>();
      // The discovery outlives this exchange: it runs among the process's
      // tasks and holds the client.
      auto self = shared_from_this();
      auto d = done;
      ProcessTasks().SpawnFn(Runtime::Default().NextExecutor(), [self, d]() -> Task<void> { co_await self->discover(d); });
    }
  }
  for (;;) {
    std::shared_ptr<Event> waiting;
    {
      std::lock_guard lk(lock);
      // The list is copied out, because discover may replace it while the exchange still uses it.
      if (clients || err) co_return Got{clients.value_or(std::vector<ClientPtr>{}), err};
      waiting = done;
    }
    if (!waiting) co_return Got{{}, dhcp::ErrNoDNSOption};  // no servers, none coming
    auto which = co_await (waiting->Wait() || ctx->Done());
    if (which.index() == 1) co_return Got{{}, ctx->Err()};
  }
}

Task<void> dhcpClient::discover(std::shared_ptr<Event> d) {
  // The discovery gets 60 seconds of the client's clock.
  auto asking = discoverFn(Context::Background(), ifaceName);
  auto limit = clock->Sleep(kDiscoveryLimit);
  auto which = co_await (std::move(asking) || std::move(limit));
  // Keeps this error when the sleep ends first.
  Result<std::vector<IPAddr>> servers = dhcp::ErrNotResponding;
  if (which.index() == 0) servers = std::move(std::get<0>(which));

  std::optional<std::vector<ClientPtr>> made;
  Error failed;
  if (servers.ok()) {
    std::vector<NameServer> records;
    for (const IPAddr& ip : *servers) {
      NameServer ns;
      ns.Addr = JoinHostPort(ip.String(), "53");
      ns.Interface = std::make_shared<atomic::TypedValue<std::string>>();
      ns.Interface->Store(ifaceName);
      records.push_back(std::move(ns));
    }
    Result<std::vector<ClientPtr>> built = transform(records, nullptr);
    if (built.ok()) {
      made = std::move(*built);
    } else {
      failed = built.error();
    }
  } else {
    failed = servers.error();
  }
  {
    std::lock_guard lk(lock);
    done = nullptr;
    clients = std::move(made);
    err = failed;
  }
  // Comes after the state is stored, and goes through d because the done field is null by now.
  d->Set();  // waiting exchanges read the new state
}

}  // namespace core::dns
