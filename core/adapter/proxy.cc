/*
 * Runs a timed HTTP test through an adapter and turns the outcome into health state that the
 * getters read back. URLTest parses the URL, dials, adds TLS for https, sends the HEAD request and
 * hands the result to record, which picks the main state or a per-URL one. The per-URL getters
 * look for a URL's own state first and fall back to the main one. The mutex covers only the choice
 * or lookup of a state; flags and histories are then used outside it.
 */
#include "core/adapter/proxy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "core/common/hostport.h"
#include "core/component/http/exchange.h"
#include "core/component/http/url.h"
#include "core/log/log.h"

namespace core::adapter {

std::atomic<bool> UnifiedDelay{false};

const Error ErrStatusInconsistent = Error::New("response status is inconsistent with the expected status");

namespace {

// The per-request limit of the test's HTTP exchange.
constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace

Result<constant::MetadataPtr> urlToMetadata(const std::string& rawURL) {
  Result<http::URL> u = http::ParseURL(rawURL);
  if (!u.ok()) return u.error();
  std::string port = u->Port();
  if (port.empty()) {
    if (u->Scheme == "http") {
      port = "80";
    } else if (u->Scheme == "https") {
      port = "443";
    } else {
      return Error::New(fmt::format("{} scheme not Support", rawURL));
    }
  }
  Result<uint16_t> p = ParsePort(port);
  if (!p.ok()) return p.error();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = u->Hostname();
  m->DstPort = *p;
  return m;
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

Proxy::StatePtr Proxy::findExtra(const std::string& url) const {
  std::shared_lock lock(mu_);
  auto it = extra_.find(url);
  // The shared pointer keeps the state usable after the lock is released.
  return it == extra_.end() ? nullptr : it->second;
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  // A URL without its own state reports the main flag, so an untested URL on a new proxy counts as
  // alive.
  if (StatePtr s = findExtra(url)) return s->alive.load();
  return Alive();
}

std::vector<constant::DelayHistory> Proxy::DelayHistoryForTestUrl(const std::string& url) const {
  if (StatePtr s = findExtra(url)) return s->history.Copy();
  return DelayHistory();
}

std::map<std::string, std::vector<constant::DelayHistory>> Proxy::ExtraDelayHistory() const {
  std::map<std::string, StatePtr> states;
  {
    std::shared_lock lock(mu_);
    // Copying the pointers keeps the lock short; each history is then copied under its own lock.
    states = extra_;
  }
  std::map<std::string, std::vector<constant::DelayHistory>> out;
  for (const auto& [url, s] : states) out[url] = s->history.Copy();
  return out;
}

uint16_t Proxy::LastDelay() const {
  const bool alive = alive_.load();
  const constant::DelayHistory last = history_.Last();
  // A dead proxy, an empty history and a last delay of 0 all give kNoDelay.
  if (!alive || last.Delay == 0) return kNoDelay;
  return last.Delay;
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  StatePtr s = findExtra(url);
  if (!s) return LastDelay();
  const bool alive = s->alive.load();
  const constant::DelayHistory last = s->history.Last();
  if (!alive || last.Delay == 0) return kNoDelay;
  return last.Delay;
}

void Proxy::record(const std::string& url, constant::DelayHistoryStoreType store, bool ok, uint16_t delay) {
  using ST = constant::DelayHistoryStoreType;
  // A failure is stored as 0 even when the caller measured a delay, as with an unexpected status.
  const constant::DelayHistory entry{std::chrono::system_clock::now(), ok ? delay : uint16_t{0}};
  std::unique_lock lock(mu_);
  if (store == ST::Auto) {
    // The first URL stored in the main state becomes the main URL and is not replaced later.
    if (url_.empty() || url_ == url) {
      store = ST::Original;
    } else if (extra_.size() < kMaxExtraURLs || extra_.count(url) != 0) {
      store = ST::Extra;
    } else {
      lock.unlock();
      log::Debugln("health check result will be discarded, url: {} alive: {}, delay: {}", url, ok, delay);
      return;
    }
  }
  if (store == ST::Original) {
    if (url_.empty()) url_ = url;
    lock.unlock();
    alive_.store(ok);
    history_.Put(entry);
    // The eleventh entry pushes out the oldest, leaving ten.
    if (history_.Len() > kDefaultHistoriesNum) (void)history_.Pop();
    return;
  }
  StatePtr& s = extra_[url];
  if (!s) s = std::make_shared<extraProxyState>();
  // The reference points into the map and is valid only under the lock, so the pointer is copied
  // before unlocking.
  StatePtr state = s;
  lock.unlock();
  state->alive.store(ok);
  state->history.Put(entry);
  if (state->history.Len() > kDefaultHistoriesNum) (void)state->history.Pop();
}

namespace {

// One HEAD exchange on conn within its own time limit; the status code.
Task<Result<int>> Head(ContextPtr ctx, net::ConnPtr conn, http::URL url) {
  // The limit applies to each exchange, so a unified test gets a fresh one for its second request.
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  http::Request req = http::NewRequest("HEAD", std::move(url));
  Task<Result<http::Response>> exchange = http::Exchange(rctx, conn, std::move(req));
  Result<http::Response> r = co_await std::move(exchange);
  // The body lets go of the connection before the limit's context ends, so
  // that ending it does not close the connection a second request needs.
  if (r.ok()) (void)r->Body->Close();  // a HEAD response has no body to read
  cancel();
  if (!r.ok()) co_return r.error();
  co_return r->StatusCode;
}

}  // namespace

Task<constant::DelayResult> Proxy::URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                           constant::DelayHistoryStoreType store) {
  const bool unified = UnifiedDelay.load();
  Error err;
  uint16_t delay = 0;
  Result<constant::MetadataPtr> m = urlToMetadata(url);
  Result<http::URL> u = http::ParseURL(url);
  if (!m.ok()) {
    err = m.error();
  } else {
    // The clock starts before the dial, so a plain test's delay includes connecting and the TLS
    // handshake.
    auto start = std::chrono::steady_clock::now();
    Task<Result<constant::ConnPtr>> dial = adapter_->DialContext(ctx, *m, {});
    Result<constant::ConnPtr> c = co_await std::move(dial);
    if (!c.ok()) {
      err = c.error();
    } else {
      net::ConnPtr stream = *c;
      // Reading u is valid because urlToMetadata has already parsed the same URL successfully.
      if (u->Scheme == "https") {
        Task<Result<net::ConnPtr>> tls = http::StartTLS(ctx, stream, u->Hostname());
        Result<net::ConnPtr> t = co_await std::move(tls);
        if (t.ok()) {
          stream = *t;
        } else {
          err = t.error();
        }
      }
      bool answered = false;
      if (!err) {
        Task<Result<int>> first = Head(ctx, stream, *u);
        Result<int> status = co_await std::move(first);
        if (!status.ok()) {
          err = status.error();
        } else {
          answered = true;
          if (unified) {
            const auto second_start = std::chrono::steady_clock::now();
            Task<Result<int>> second = Head(ctx, stream, *u);
            Result<int> again = co_await std::move(second);
            if (again.ok()) {
              // Moving the start leaves dial, TLS and first exchange out of the delay. If the
              // second request fails, the start stays put and the delay covers everything since
              // the dial.
              start = second_start;
              status = again;
            } else {
              err = again.error();
            }
          }
          // After a unified test this checks the second response's status. An empty range accepts
          // any status.
          if (!err && !expectedStatus.empty() && !expectedStatus.Check(static_cast<uint16_t>(*status))) {
            err = ErrStatusInconsistent;
          }
        }
      }
      // Without a first answer the delay stays 0; with one it is returned even if err is set.
      if (answered) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        delay = static_cast<uint16_t>(ms);
      }
      (void)stream->Close();  // one connection per test, never reused
    }
  }
  // Every path ends here, so a bad URL or a failed dial also marks the chosen state dead.
  record(url, store, !err, delay);
  co_return constant::DelayResult{delay, std::move(err)};
}

Result<std::string> Proxy::MarshalJSON() const {
  Result<std::string> inner = adapter_->MarshalJSON();
  if (!inner.ok()) return inner.error();
  nlohmann::json j = nlohmann::json::parse(*inner, nullptr, false);
  // Adapter output that does not parse, or is not an object, is replaced by an empty object, so
  // the fields below can still be set.
  if (!j.is_object()) j = nlohmann::json::object();
  auto history = [](const std::vector<constant::DelayHistory>& h) {
    nlohmann::json a = nlohmann::json::array();
    for (const constant::DelayHistory& d : h) a.push_back(nlohmann::json::parse(constant::ToJSON(d)));
    return a;
  };
  j["history"] = history(DelayHistory());
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, h] : ExtraDelayHistory()) extra[url] = history(h);
  j["extra"] = extra;
  j["alive"] = Alive();
  j["name"] = Name();
  j["udp"] = SupportUDP();
  j["xudp"] = SupportXUDP();
  j["tfo"] = SupportTFO();
  return j.dump();
}

}  // namespace core::adapter
