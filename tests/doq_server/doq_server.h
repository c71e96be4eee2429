// A small DNS-over-QUIC server for tests (RFC 9250), on a QUIC listener on
// 127.0.0.1: each stream's bytes are read up to the client's FIN and kept as
// they came; the answer (an A record for the question, the query's ID) goes
// back in as many writes as the handler asks, or the connection is closed
// with an application code, or nothing is sent at all.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/sync.h"
#include "core/dns/msg.h"
#include "tests/quic_test_server/quic_test_server.h"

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
      : handler_(std::move(handler)),
        listener_(std::move(tls), cfg, /*early=*/false,
                  [this](transport::quic::ConnectionPtr qc, int index) { return AcceptStreams(qc, index); }) {}
  ~DoQServer() { Stop(); }

  void Stop() { listener_.Stop(); }
  uint16_t Port() const { return listener_.Port(); }
  std::vector<Query> Queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }
  int Connections() { return static_cast<int>(listener_.Conns().size()); }
  // How each connection ended so far, in order of arrival (open ones left out).
  std::vector<transport::quic::CloseInfo> Closes() {
    std::vector<transport::quic::CloseInfo> out;
    for (auto& c : listener_.Conns()) {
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
  Task<void> AcceptStreams(transport::quic::ConnectionPtr qc, int index) {
    for (;;) {
      auto s = co_await qc->AcceptStream(nullptr);
      if (!s.ok()) co_return;
      transport::quic::StreamPtr st = *s;
      listener_.Tasks().SpawnFn(qc->GetExecutor(),
                                [this, qc, st, index]() -> Task<void> { co_await Serve(qc, st, index); });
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
  std::mutex mu_;  // guards queries_
  std::vector<Query> queries_;
  QuicTestListener listener_;  // last: stopped first, while the rest is still there
};

}  // namespace core::test
