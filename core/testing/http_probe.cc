/*
 * Answers HTTP requests on loopback with whatever the test has configured. An AcceptServer runs
 * ServeProbes for each connection, and the connections share one State with the server object.
 * Setters therefore affect later answers on connections already open. Texts and counts are guarded
 * by the mutex; status, delay and the close flag are atomics.
 */
#include "core/testing/http_probe.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/testing/peer.h"

namespace core::test {

namespace {

Task<void> ServeProbes(net::ConnPtr c, std::shared_ptr<HttpProbeServer::State> state) {
  std::string in;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    size_t end;
    // `in` outlives one request, so bytes of a following request read early are kept for the next
    // round.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      IoResult r = co_await c->Read(buf);
      if (r.err) {
        (void)c->Close();  // the client is gone
        co_return;
      }
      in.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    // "HEAD /path HTTP/1.1"
    const size_t sp1 = in.find(' ');
    const size_t sp2 = in.find(' ', sp1 + 1);
    // For "HEAD /path HTTP/1.1" the spaces are at 4 and 10, giving the 5 characters from 5. A
    // malformed line gives "".
    const std::string path = sp1 < end && sp2 < end ? in.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    const bool get = in.starts_with("GET ");
    std::string ua;
    // Comparing with `end` keeps a later request's header from matching. 14 is the length of the
    // searched text; its match is case-sensitive.
    if (size_t at = in.find("\r\nUser-Agent: "); at < end) {
      at += 14;
      ua = in.substr(at, in.find("\r\n", at) - at);
    }
    in.erase(0, end + 4);
    std::string body, header;
    {
      // Counted before the delay, so Requests() includes a request still waiting for its answer.
      // Body and header are copied so that the lock is not held across a co_await.
      std::lock_guard lk(state->mu);
      state->by_path[path]++;
      state->total++;
      state->user_agents.push_back(ua);
      if (get) body = state->body;
      header = state->header;
    }
    if (const int64_t ms = state->delay_ms.load(); ms > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(asio::use_awaitable);
    }
    // Read after the delay, so a status set during the wait applies to this answer.
    const int status = state->status.load();
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status / 100 == 3) resp += "Location: /elsewhere\r\n";
    if (!header.empty()) resp += header + "\r\n";
    resp += "\r\n" + body;
    IoResult w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    if (w.err || state->close_after_first.load()) break;
  }
  (void)c->Close();  // done with this client
}

}  // namespace

HttpProbeServer::HttpProbeServer(int status) : state_(std::make_shared<State>()) {
  state_->status.store(status);
  // The handler captures the shared state, not `this`, so it does not depend on this object's
  // lifetime.
  server_ = std::make_unique<AcceptServer>([state = state_](net::ConnPtr c) { return ServeProbes(std::move(c), state); });
}

std::string HttpProbeServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
}

void HttpProbeServer::SetBody(std::string body) {
  std::lock_guard lk(state_->mu);
  state_->body = std::move(body);
}

void HttpProbeServer::SetHeader(std::string line) {
  std::lock_guard lk(state_->mu);
  state_->header = std::move(line);
}

std::vector<std::string> HttpProbeServer::UserAgents() const {
  std::lock_guard lk(state_->mu);
  return state_->user_agents;
}

int HttpProbeServer::Requests() const {
  std::lock_guard lk(state_->mu);
  return state_->total;
}

int HttpProbeServer::Requests(const std::string& path) const {
  std::lock_guard lk(state_->mu);
  // The path must match exactly, query included; find avoids adding an entry for an unseen one.
  auto it = state_->by_path.find(path);
  return it == state_->by_path.end() ? 0 : it->second;
}

// A port from bind(0) may be bound again by the next bind(0) of another
// test; a picked port is held, and nothing binds it unasked.
uint16_t RefusedPort() { return FreeTcpPort(); }

}  // namespace core::test
