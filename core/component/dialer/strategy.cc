// The dial strategies: serial, parallel, and the dual-stack race.
//
// Parallel attempts and racers are tasks on the caller's executor in the
// process-wide group, since they outlive the dial that started them. They
// report through a hand-off that the dial drains; once the dial has returned,
// a late report's connection is closed instead of delivered. Attempts are
// never cancelled by the dial; only the caller's context stops them.
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/hostport.h"
#include "core/common/sync.h"
#include "core/component/dialer/bind.h"
#include "core/component/dialer/dialer.h"
#include "core/component/dialer/tfo.h"

namespace core::dialer {

namespace {

using resolver::IPList;

class Reports {
 public:
  void Report(dialResult r) {
    std::shared_ptr<Event> wake;
    net::ConnPtr late;
    {
      std::lock_guard lk(mu_);
      if (returned_) {
        late = std::move(r.Conn);
      } else {
        q_.push_back(std::move(r));
        wake = std::move(waiter_);
      }
    }
    if (late) (void)late->Close();  // a racer that lost: nobody will use it
    if (wake) wake->Set();
  }

  // The oldest report, or nullopt and an event that the next report sets.
  std::optional<dialResult> TryTake(std::shared_ptr<Event>* wait) {
    std::lock_guard lk(mu_);
    if (!q_.empty()) {
      dialResult r = std::move(q_.front());
      q_.pop_front();
      return r;
    }
    if (!waiter_) waiter_ = std::make_shared<Event>();
    *wait = waiter_;
    return std::nullopt;
  }

  // The dial has returned: reports still queued or yet to come are closed.
  void Finish() {
    std::deque<dialResult> left;
    {
      std::lock_guard lk(mu_);
      returned_ = true;
      left.swap(q_);
    }
    for (auto& r : left) {
      if (r.Conn) (void)r.Conn->Close();  // arrived after the dial returned: nobody will use them
    }
  }

 private:
  std::mutex mu_;
  std::deque<dialResult> q_;
  std::shared_ptr<Event> waiter_;
  bool returned_ = false;
};

// The single attempt on one address.
Task<Result<net::ConnPtr>> dialContext(ContextPtr ctx, std::string network, IPAddr ip, std::string port,
                                       option opt) {
  const std::string address = JoinHostPort(ip.String(), port);
  if (opt.netDialer) co_return co_await opt.netDialer->DialContext(ctx, network, address);
  SysDialer sd;
  if (!opt.interfaceName.empty()) {
    Error e = co_await bindIfaceToDialer(opt.interfaceName, &sd);
    if (e) co_return e;
  }
  if (opt.routingMark != 0) bindMarkToDialer(opt.routingMark, &sd);
  if (opt.tfo && network.starts_with("tcp")) {
    Executor ex = co_await asio::this_coro::executor;
    co_return dialTFO(ex, ctx, std::move(sd), network, address);
  }
  co_return co_await sd.DialContext(ctx, network, address);
}

Task<Result<net::ConnPtr>> serialDialContext(ContextPtr ctx, std::string network, IPList ips, std::string port,
                                             option opt) {
  if (ips.empty()) co_return ErrNoIPAddress;
  std::vector<Error> errs;
  for (const IPAddr& ip : ips) {
    Result<net::ConnPtr> c = co_await dialContext(ctx, network, ip, port, opt);
    if (c.ok()) co_return c;
    errs.push_back(c.error());
  }
  co_return Error::Join(errs);
}

// The attempts and racers of a race run in the process-wide group: the losers
// are not cancelled when one wins, they finish on their own (a late
// connection is closed) and may outlive the dial that started them.
void StartAttempt(const Executor& ex, std::shared_ptr<Reports> rep, ContextPtr ctx, std::string network, IPAddr ip,
                  std::string port, option opt) {
  SpawnFn(ex, [rep = std::move(rep), ctx = std::move(ctx), network = std::move(network), ip, port = std::move(port),
               opt = std::move(opt)]() -> Task<void> {
    Result<net::ConnPtr> c = co_await dialContext(ctx, network, ip, port, opt);
    rep->Report(dialResult{ip, c.ok() ? *c : nullptr, c.error(), false});
  });
}

Task<dialResult> Next(std::shared_ptr<Reports> rep) {
  for (;;) {
    std::shared_ptr<Event> ev;
    std::optional<dialResult> r = rep->TryTake(&ev);
    if (r) co_return std::move(*r);
    co_await ev->Wait();
  }
}

Task<Result<net::ConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, IPList ips, std::string port,
                                               option opt) {
  if (ips.empty()) co_return ErrNoIPAddress;
  Executor ex = co_await asio::this_coro::executor;
  auto rep = std::make_shared<Reports>();
  for (const IPAddr& ip : ips) StartAttempt(ex, rep, ctx, network, ip, port, opt);
  std::vector<Error> errs;
  for (size_t got = 0; got < ips.size(); ++got) {
    dialResult r = co_await Next(rep);
    if (!r.error) {
      rep->Finish();
      co_return r.Conn;
    }
    errs.push_back(r.error);
  }
  rep->Finish();
  co_return Error::Join(errs);
}

void StartRacer(const Executor& ex, std::shared_ptr<Reports> rep, dialFunc inner, ContextPtr ctx,
                std::string network, IPList ips, std::string port, option opt, bool primary) {
  SpawnFn(ex, [rep = std::move(rep), inner, ctx = std::move(ctx), network = std::move(network),
               ips = std::move(ips), port = std::move(port), opt = std::move(opt), primary]() -> Task<void> {
    Result<net::ConnPtr> c = co_await inner(ctx, network, ips, port, opt);
    rep->Report(dialResult{{}, c.ok() ? *c : nullptr, c.error(), primary});
  });
}

Task<Result<net::ConnPtr>> dualStackDialContext(dialFunc inner, ContextPtr ctx, std::string network, IPList ips,
                                                std::string port, option opt) {
  using namespace asio::experimental::awaitable_operators;
  auto [v4, v6] = resolver::SortationAddr(ips);
  if (v4.empty() && v6.empty()) co_return ErrNoIPAddress;
  if (v4.empty() || v6.empty()) {
    // One family: nothing to race, so the attempt runs on this task without a
    // racer task, a report hand-off and a fallback timer; the outcome is what
    // the race with one racer would give.
    Result<net::ConnPtr> c = co_await inner(ctx, network, v4.empty() ? std::move(v6) : std::move(v4), port, opt);
    if (!c.ok()) co_return Error::Join({Error::Wrap("connect failed: %w", c.error())});
    co_return c;
  }
  Executor ex = co_await asio::this_coro::executor;
  TimeSourcePtr clock = opt.clock ? opt.clock : RealTime();
  auto next_tick = clock->Monotonic() + kFallbackTick;
  auto rep = std::make_shared<Reports>();
  int racers = 0;
  if (!v4.empty()) {
    StartRacer(ex, rep, inner, ctx, network, std::move(v4), port, opt, opt.prefer != 6);
    ++racers;
  }
  if (!v6.empty()) {
    StartRacer(ex, rep, inner, ctx, network, std::move(v6), port, opt, opt.prefer != 4);
    ++racers;
  }

  net::ConnPtr fallback;
  std::vector<Error> errs;
  int reported = 0;
  Result<net::ConnPtr> out = ErrNoIPAddress;
  for (;;) {
    std::shared_ptr<Event> ev;
    std::optional<dialResult> r = rep->TryTake(&ev);
    if (!r) {
      const auto until_tick = next_tick - clock->Monotonic();
      auto which = co_await (ev->Wait() || clock->Sleep(until_tick));
      if (which.index() == 1) {
        next_tick += kFallbackTick;
        if (fallback) {
          out = std::move(fallback);
          break;
        }
      }
      continue;
    }
    ++reported;
    if (!r->error && r->isPrimary) {
      if (fallback) (void)fallback->Close();  // the primary won: the fallback is not needed
      out = std::move(r->Conn);
      break;
    }
    if (!r->error) {
      fallback = std::move(r->Conn);
    } else {
      Error e = Error::Wrap("connect failed: %w", r->error);
      if (r->isPrimary) {
        errs.insert(errs.begin(), e);
      } else {
        errs.push_back(e);
      }
    }
    if (reported == racers) {
      if (fallback) {
        out = std::move(fallback);
      } else {
        out = Error::Join(errs);
      }
      break;
    }
  }
  rep->Finish();
  co_return out;
}

}  // namespace

Task<Result<net::ConnPtr>> serialSingleStackDialContext(ContextPtr ctx, std::string network, IPList ips,
                                                       std::string port, option opt) {
  return serialDialContext(std::move(ctx), std::move(network), std::move(ips), std::move(port), std::move(opt));
}

Task<Result<net::ConnPtr>> concurrentSingleStackDialContext(ContextPtr ctx, std::string network, IPList ips,
                                                           std::string port, option opt) {
  return parallelDialContext(std::move(ctx), std::move(network), std::move(ips), std::move(port), std::move(opt));
}

Task<Result<net::ConnPtr>> serialDualStackDialContext(ContextPtr ctx, std::string network, IPList ips,
                                                     std::string port, option opt) {
  return dualStackDialContext(&serialDialContext, std::move(ctx), std::move(network), std::move(ips),
                              std::move(port), std::move(opt));
}

Task<Result<net::ConnPtr>> concurrentDualStackDialContext(ContextPtr ctx, std::string network, IPList ips,
                                                         std::string port, option opt) {
  if (opt.prefer == 4 || opt.prefer == 6) {
    return dualStackDialContext(&parallelDialContext, std::move(ctx), std::move(network), std::move(ips),
                                std::move(port), std::move(opt));
  }
  return parallelDialContext(std::move(ctx), std::move(network), std::move(ips), std::move(port), std::move(opt));
}

}  // namespace core::dialer
