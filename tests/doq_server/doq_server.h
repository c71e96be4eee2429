// A small DNS-over-QUIC server for tests (RFC 9250), on a QUIC listener on
// 127.0.0.1: each stream's bytes are read up to the client's FIN and kept as
// they came; the answer (an A record for the question, the query's ID) goes
// back in as many writes as the handler asks, or the connection is closed
// with an application code, or nothing is sent at all.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/common/net/udp_conn.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/dns/msg.h"
#include "core/transport/quic/quic.h"

namespace core::test {

class DoQServer {
 public:
  struct Query {
    std::vector<uint8_t> wire;  // everything the stream carried before its FIN
    int conn = 0;               // which connection, counted from 1
  };
  struct Reply {
    std::optional<uint64_t> close_code;  // close the connection with it instead of answering
    bool silent = false;                 // never answer
    int pieces = 1;                      // the answer in this many writes, 20 ms apart
  };
  using Handler = std::function<Reply(const Query&)>;

  DoQServer(std::shared_ptr<const tls::Config> tls, transport::quic::Config cfg, Handler handler)
      : handler_(std::move(handler)) {
    ex_ = Runtime::Default().Worker(0);
    asio::ip::udp::socket s(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto l = transport::quic::Listen(net::UdpConn::New(std::move(s)), std::move(tls), cfg);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    port_ = listener_->Addr().Port();
    tasks_.SpawnFn(ex_, [this]() -> Task<void> { co_await AcceptLoop(); });
  }
  ~DoQServer() { Stop(); }

  void Stop() {
    if (!listener_) return;
    (void)listener_->Close();  // teardown
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->CloseWithError(0x100, "");
    }
    tasks_.Cancel();
    (void)BlockOn(ex_, tasks_.Join());
    listener_ = nullptr;
  }

  uint16_t Port() const { return port_; }
  std::vector<Query> Queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }
  int Connections() {
    std::lock_guard lk(mu_);
    return static_cast<int>(conns_.size());
  }
  // How each connection ended so far, in order of arrival (open ones left out).
  std::vector<transport::quic::CloseInfo> Closes() {
    std::lock_guard lk(mu_);
    std::vector<transport::quic::CloseInfo> out;
    for (auto& c : conns_) {
      transport::quic::CloseInfo info = c->Closed();
      if (info.closed) out.push_back(info);
    }
    return out;
  }

  // The answer to wire's question, with its ID.
  static std::vector<uint8_t> Answer(std::span<const uint8_t> wire) {
    Result<dns::Msg> q = dns::Msg::Unpack(wire);
    if (!q.ok() || q->Question.empty()) return {};
    dns::Msg a;
    a.SetQuestion(q->Question[0].Name, dns::TypeA);
    a.Id = q->Id;
    a.Response = true;
    a.Answer.push_back(dns::RR::NewA(q->Question[0].Name, 60, IPAddr::V4(10, 5, 5, 5)));
    Result<std::vector<uint8_t>> packed = a.Pack();
    return packed.ok() ? *packed : std::vector<uint8_t>{};
  }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      auto c = co_await listener_->Accept(nullptr);
      if (!c.ok()) co_return;
      transport::quic::ConnectionPtr qc = *c;
      int index;
      {
        std::lock_guard lk(mu_);
        conns_.push_back(qc);
        index = static_cast<int>(conns_.size());
      }
      tasks_.SpawnFn(qc->GetExecutor(), [this, qc, index]() -> Task<void> {
        for (;;) {
          auto s = co_await qc->AcceptStream(nullptr);
          if (!s.ok()) co_return;
          transport::quic::StreamPtr st = *s;
          tasks_.SpawnFn(qc->GetExecutor(), [this, qc, st, index]() -> Task<void> { co_await Serve(qc, st, index); });
        }
      });
    }
  }

  Task<void> Serve(transport::quic::ConnectionPtr qc, transport::quic::StreamPtr s, int index) {
    Query q;
    q.conn = index;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      IoResult r = co_await s->Read(buf);
      q.wire.insert(q.wire.end(), buf.begin(), buf.begin() + r.n);
      if (r.err.Is(ErrEOF)) break;
      if (r.err) co_return;
    }
    {
      std::lock_guard lk(mu_);
      queries_.push_back(q);
    }
    const Reply reply = handler_(q);
    if (reply.close_code) {
      qc->CloseWithError(*reply.close_code, "");
      co_return;
    }
    if (reply.silent || q.wire.size() < 2) co_return;
    std::vector<uint8_t> answer = Answer(std::span<const uint8_t>(q.wire).subspan(2));
    std::vector<uint8_t> out = {uint8_t(answer.size() >> 8), uint8_t(answer.size())};
    out.insert(out.end(), answer.begin(), answer.end());
    const size_t piece = (out.size() + reply.pieces - 1) / reply.pieces;
    for (size_t at = 0; at < out.size(); at += piece) {
      if (at > 0) co_await Sleep(std::chrono::milliseconds(20));
      std::span<const uint8_t> part = std::span<const uint8_t>(out).subspan(at, std::min(piece, out.size() - at));
      IoResult w = co_await s->Write(part);
      if (w.err) co_return;
    }
    (void)s->CloseWrite();
  }

  Handler handler_;
  Executor ex_;
  transport::quic::ListenerPtr listener_;
  uint16_t port_ = 0;
  std::mutex mu_;  // guards the two fields below
  std::vector<transport::quic::ConnectionPtr> conns_;
  std::vector<Query> queries_;
  TaskGroup tasks_;
};

}  // namespace core::test
