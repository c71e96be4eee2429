#include "core/listener/sing_tun/dns.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/net/full_reader.h"
#include "core/common/pool/buffer.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/msg.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"

namespace core::listener::sing_tun {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadTimeout = 10s;
constexpr auto kQueryTimeout = 5s;
// Queries that arrive this close together share one deadline context (one
// timer): each still gets its full time, less this at most.
constexpr auto kDeadlineShare = 1ms;

// The flow's reply side, shared with its answering tasks: the connection,
// cleared when the flow ends, and the lock that orders answers with that end.
struct UdpFlow {
  AsyncMutex write_mu;    // held across an answer's write
  std::mutex mu;          // guards conn only, never across an await
  net::PacketConnPtr conn;
  // The read loop's alone: the deadline context the last query got. It ends
  // by its timer or once its last query drops it.
  ContextPtr query_ctx;
  Clock::time_point query_ctx_at;

  ContextPtr QueryContext(const ContextPtr& parent, const Executor& ex) {
    const Clock::time_point now = Clock::now();
    if (!query_ctx || now - query_ctx_at >= kDeadlineShare || query_ctx->IsDone()) {
      query_ctx = WithDeadline(parent, now + kQueryTimeout, ex).first;
      query_ctx_at = now;
    }
    return query_ctx;
  }

  net::PacketConnPtr Load() {
    std::lock_guard lk(mu);
    return conn;
  }
  void Clear() {
    std::lock_guard lk(mu);
    conn.reset();
  }
};

Task<void> AnswerDatagram(ContextPtr qctx, std::shared_ptr<UdpFlow> flow, net::Addr to, pool::Buffer buf) {
  Result<std::vector<uint8_t>> answer = co_await RelayDnsPacket(std::move(qctx), buf.Bytes());
  if (!answer.ok()) co_return;  // no answer for a query that does not parse
  // The query's buffer carries the answer where it fits.
  pool::Buffer out;
  if (answer->size() <= buf.Cap()) {
    buf.Reset();
    (void)buf.Write(*answer);  // fits: checked above
    out = std::move(buf);
  } else {
    buf.Release();
    out = pool::Buffer::Of(*answer);
  }
  AsyncMutex::Guard guard = co_await flow->write_mu.ScopedLock();
  if (!guard.Owns()) co_return;
  net::PacketConnPtr conn = flow->Load();
  if (!conn) co_return;  // the flow has ended: a late answer is dropped
  Error err = co_await conn->WritePacket(std::move(out), to);
  (void)err;  // a lost answer is the client's to retry
}

}  // namespace

bool ShouldHijackDns(const std::vector<AddrPort>& dnsAdds, const AddrPort& target) {
  const IPAddr addr = target.Addr().Unmap();
  if (addr.IsLoopback() && target.Port() == 53) return true;
  for (const AddrPort& a : dnsAdds) {
    if (a.Addr().Unmap() == addr && a.Port() == target.Port()) return true;
  }
  for (const AddrPort& a : dnsAdds) {
    if (a.Addr().IsUnspecified() && target.Port() == 53) return true;
  }
  return false;
}

Task<Result<std::vector<uint8_t>>> RelayDnsPacket(ContextPtr ctx, std::span<const uint8_t> query) {
  Result<dns::Msg> parsed = dns::Msg::Unpack(query);
  if (!parsed.ok()) co_return parsed.error();
  // What the reply takes from the query (the local server may change the
  // message it is given).
  const uint16_t id = parsed->Id;
  const int opcode = parsed->Opcode;
  const bool rd = parsed->RecursionDesired, cd = parsed->CheckingDisabled;
  std::optional<dns::Question> question;
  if (!parsed->Question.empty()) question = parsed->Question.front();
  auto msg = std::make_shared<dns::Msg>(std::move(*parsed));
  Result<resolver::MsgPtr> served = co_await resolver::ServeMsg(std::move(ctx), msg);
  dns::Msg reply;
  if (!served.ok() || !*served) {
    reply.Rcode = dns::RcodeServerFailure;
  } else {
    reply = std::move(**served);
  }
  reply.Id = id;
  reply.Response = true;
  reply.Opcode = opcode;
  reply.RecursionDesired = opcode == dns::OpcodeQuery && rd;
  reply.CheckingDisabled = opcode == dns::OpcodeQuery && cd;
  if (question) reply.Question.assign(1, std::move(*question));
  Result<std::vector<uint8_t>> packed = reply.Pack();
  co_return packed;
}

Task<Error> HijackTcp(ContextPtr ctx, net::ConnPtr conn, net::Addr destination) {
  log::Debugln("[DNS] hijack tcp:{}", destination.String());
  const Executor ex = co_await asio::this_coro::executor;
  pool::Buffer buf = pool::Buffer::New(kTcpDnsBuffer);
  struct CloseOnExit {
    net::Conn& conn;
    ~CloseOnExit() { (void)conn.Close(); }  // the exchange is over; nothing to report
  } close_on_exit{*conn};
  std::vector<uint8_t> out;
  for (;;) {
    if (conn->SetReadDeadline(std::chrono::steady_clock::now() + kReadTimeout)) break;
    uint8_t head[2];
    Error rerr = co_await net::ReadFull(*conn, head);
    if (rerr) break;
    const size_t len = size_t{head[0]} << 8 | head[1];
    if (len > kTcpDnsBuffer) break;
    buf.Reset();
    std::span<uint8_t> query = buf.FreeBytes().first(len);
    rerr = co_await net::ReadFull(*conn, query);
    if (rerr) break;
    auto [qctx, cancel] = WithTimeout(ctx, kQueryTimeout, ex);
    Result<std::vector<uint8_t>> answer = co_await RelayDnsPacket(qctx, query);
    cancel();
    if (!answer.ok()) co_return answer.error();
    // Length and answer in one write.
    out.resize(2 + answer->size());
    out[0] = static_cast<uint8_t>(answer->size() >> 8);
    out[1] = static_cast<uint8_t>(answer->size());
    std::copy(answer->begin(), answer->end(), out.begin() + 2);
    IoResult w = co_await conn->Write(out);
    if (w.err) co_return w.err;
  }
  co_return Error();
}

Task<Error> HijackUdp(ContextPtr ctx, net::PacketConnPtr conn, net::Addr source, net::Addr destination,
                      TaskGroup& answers) {
  log::Debugln("[DNS] hijack udp:{} from {}", destination.String(), source.String());
  auto flow = std::make_shared<UdpFlow>();
  flow->conn = conn;
  // However the flow ends (also cancelled), later answers are dropped.
  struct EndOnExit {
    UdpFlow& flow;
    net::PacketConn& conn;
    ~EndOnExit() {
      flow.query_ctx.reset();
      flow.Clear();
      (void)conn.Close();  // the flow is over either way
    }
  } end_on_exit{*flow, *conn};
  Error read_err;
  for (;;) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kReadTimeout);  // a failure shows in the read
    // The stack's own buffer, without a copy; the answer reuses it.
    net::WaitReadResult r = co_await conn->WaitReadFrom();
    if (r.err) {
      read_err = r.err;
      break;  // a buffer that came with the error goes with r
    }
    if (r.buffer.IsNull()) continue;
    const Executor ex = conn->GetExecutor();
    answers.Spawn(ex, AnswerDatagram(flow->QueryContext(ctx, ex), flow, std::move(r.addr), std::move(r.buffer)));
  }
  {
    AsyncMutex::Guard guard = co_await flow->write_mu.ScopedLock();
    flow->Clear();
  }
  (void)conn->Close();  // the flow is over; the read error is what counts
  if (sing::ShouldIgnorePacketError(read_err)) co_return Error();
  co_return read_err;
}

}  // namespace core::listener::sing_tun
