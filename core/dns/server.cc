#include "core/dns/server.h"

#include <any>
#include <exception>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "core/common/hostport.h"
#include "core/common/task_group.h"
#include "core/log/log.h"

namespace core::dns {

const Error ErrNoQuestionRequired = Error::New("at least one question is required");

namespace {

constexpr uint32_t kHostsTTL = 10;
// Datagrams taken per readiness before the loop lets other tasks run.
constexpr int kBurst = 64;

std::string WithoutTrailingDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

bool AddressQuestion(const Question& q) {
  return q.Qclass == ClassINET && (q.Qtype == TypeA || q.Qtype == TypeCNAME || q.Qtype == TypeAAAA);
}

// Calls h outside any co_await expression: the call's by-value arguments are
// then gone before the task suspends (g++ 12 may destroy such temporaries
// twice when they live across a suspension).
Task<Result<MsgPtr>> Call(const handler& h, const DNSContextPtr& ctx, const MsgPtr& r) { return h(ctx, r); }

// The header every handler's own reply gets.
void setMsgHeader(Msg& reply, const Msg& request) {
  reply.Id = request.Id;
  reply.Response = true;
  reply.Opcode = request.Opcode;
  if (request.Opcode == OpcodeQuery) {
    reply.RecursionDesired = request.RecursionDesired;
    reply.CheckingDisabled = request.CheckingDisabled;
  }
  reply.Question.assign(request.Question.begin(), request.Question.begin() + 1);
  reply.Rcode = RcodeSuccess;
  reply.Authoritative = true;
  reply.RecursionAvailable = true;
}

middleware withHosts(resolver::Hosts hosts, std::shared_ptr<MappingCache> mapping) {
  return [hosts = std::move(hosts), mapping = std::move(mapping)](handler next) -> handler {
    return [hosts, mapping, next = std::move(next)](DNSContextPtr ctx, MsgPtr r) -> Task<Result<MsgPtr>> {
      const Question q = r->Question.front();
      if (!AddressQuestion(q)) co_return co_await Call(next, ctx, r);
      const std::string host = WithoutTrailingDots(q.Name);
      auto [value, found] = hosts.Search(host, q.Qtype == TypeCNAME);
      if (found) {
        auto msg = std::make_shared<Msg>(*r);
        if (q.Qtype == TypeCNAME) {
          msg->Answer.push_back(RR::NewName(q.Name, TypeCNAME, kHostsTTL, value->Domain + "."));
        } else {
          for (const IPAddr& ip : value->IPs) {
            if (q.Qtype == TypeA) {
              if (!ip.Is4()) continue;
              msg->Answer.push_back(RR::NewA(q.Name, kHostsTTL, ip));
            } else {
              msg->Answer.push_back(RR::NewAAAA(q.Name, kHostsTTL, ip));
            }
            if (mapping) mapping->Set(ip.Unmap(), host);
          }
        }
        setMsgHeader(*msg, *r);
        ctx->SetType(context::DNSTypeHost);
        co_return msg;
      }
      if (value && value->IsDomain && q.Qtype != TypeCNAME) {
        // An alias whose target the hosts do not know: ask for the target.
        const std::string target = value->Domain + ".";
        auto req = std::make_shared<Msg>(*r);
        req->Question.front().Name = target;
        Result<MsgPtr> res = co_await Call(next, ctx, req);
        if (!res.ok()) co_return res;
        MsgPtr msg = *res;
        msg->Id = r->Id;
        msg->Question = r->Question;
        msg->Answer.insert(msg->Answer.begin(), RR::NewName(q.Name, TypeCNAME, kHostsTTL, target));
        co_return msg;
      }
      co_return co_await Call(next, ctx, r);
    };
  };
}

middleware withFakeIP(fakeip::PoolPtr pool) {
  return [pool = std::move(pool)](handler next) -> handler {
    return [pool, next = std::move(next)](DNSContextPtr ctx, MsgPtr r) -> Task<Result<MsgPtr>> {
      const Question& q = r->Question.front();
      const std::string host = WithoutTrailingDots(q.Name);
      if (pool->ShouldSkipped(host)) co_return co_await Call(next, ctx, r);
      switch (q.Qtype) {
        case TypeAAAA:
        case TypeSVCB:
        case TypeHTTPS:
          co_return handleMsgWithEmptyAnswer(*r);
        case TypeA: {
          const IPAddr ip = pool->Lookup(host);
          auto msg = std::make_shared<Msg>(*r);
          msg->Answer.assign(1, RR::NewA(q.Name, 1, ip));
          setMsgTTL(*msg, 1);
          setMsgHeader(*msg, *r);
          ctx->SetType(context::DNSTypeFakeIP);
          co_return msg;
        }
        default:
          co_return co_await Call(next, ctx, r);
      }
    };
  };
}

middleware withMapping(std::shared_ptr<MappingCache> mapping) {
  return [mapping = std::move(mapping)](handler next) -> handler {
    return [mapping, next = std::move(next)](DNSContextPtr ctx, MsgPtr r) -> Task<Result<MsgPtr>> {
      const Question q = r->Question.front();
      if (!AddressQuestion(q)) co_return co_await Call(next, ctx, r);
      Result<MsgPtr> res = co_await Call(next, ctx, r);
      if (!res.ok()) co_return res;
      const std::string host = WithoutTrailingDots(q.Name);
      for (const RR& rr : (*res)->Answer) {
        if (rr.Type != TypeA && rr.Type != TypeAAAA) continue;
        const IPAddr ip = rr.Address();
        if (ip.IsValid()) mapping->Set(ip.Unmap(), host);
      }
      co_return res;
    };
  };
}

// The listener's receive loop answers each query inline, so answers from
// memory (fake IP, hosts, the answer cache) need no task of their own. A
// query that may wait for an upstream first hands receiving to a new loop
// task, so no query ever waits behind another's upstream. Touched only on
// the listener's executor.
struct Receiver {
  const Msg* inline_query = nullptr;  // the request the loop is serving inline
  std::function<void()> hand_off;     // starts the next receive loop
  bool retired = false;               // set once this loop handed off
};
using ReceiverPtr = std::shared_ptr<Receiver>;
const char kReceiverKey = 0;

// Called before a handler may wait; does nothing outside the listener's
// inline path (the TUN inbound's queries, a loop that already handed off).
void HandOffReceiving(const DNSContextPtr& ctx) {
  const std::any* v = ctx->Value(&kReceiverKey);
  if (v == nullptr) return;
  const ReceiverPtr* rx = std::any_cast<ReceiverPtr>(v);
  if (rx == nullptr || (*rx)->retired || (*rx)->inline_query != ctx->Msg().get()) return;
  (*rx)->retired = true;
  (*rx)->inline_query = nullptr;
  (*rx)->hand_off();
}

bool IsAbort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

handler withResolver(ResolverPtr r) {
  return [r = std::move(r)](DNSContextPtr ctx, MsgPtr req) -> Task<Result<MsgPtr>> {
    const Question& q = req->Question.front();
    if (q.Qtype == TypeAAAA && !r->IPv6()) co_return handleMsgWithEmptyAnswer(*req);
    ctx->SetType(context::DNSTypeRaw);
    HandOffReceiving(ctx);
    Result<MsgPtr> res = co_await r->ExchangeContext(ctx->Context(), req);
    if (!res.ok()) {
      log::Debugln("[DNS Server] Exchange {} failed: {}", q.String(), res.error().Message());
      co_return res;
    }
    Msg& msg = **res;
    // The header rule, but the exchange's RCODE and RA stay.
    const int rcode = msg.Rcode;
    const bool ra = msg.RecursionAvailable;
    setMsgHeader(msg, *req);
    msg.Rcode = rcode;
    msg.RecursionAvailable = ra;
    co_return res;
  };
}

}  // namespace

handler NewHandler(ResolverPtr resolver, EnhancerPtr mapper) {
  std::vector<middleware> chain;
  const constant::DNSMode mode = mapper ? mapper->mode : constant::DNSMode::Normal;
  std::shared_ptr<MappingCache> mapping = mapper ? mapper->mapping : nullptr;
  if (resolver->Hosts()) chain.push_back(withHosts(*resolver->Hosts(), mapping));
  if (mode == constant::DNSMode::FakeIP && mapper->fakePool) chain.push_back(withFakeIP(mapper->fakePool));
  if (mode != constant::DNSMode::Normal && mapping) chain.push_back(withMapping(mapping));
  handler h = withResolver(std::move(resolver));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Task<Result<MsgPtr>> handlerWithContext(ContextPtr ctx, std::shared_ptr<const handler> h, MsgPtr m) {
  if (m->Question.empty()) co_return ErrNoQuestionRequired;
  DNSContextPtr dctx = context::NewDNSContext(std::move(ctx), m);
  Task<Result<MsgPtr>> t = (*h)(dctx, m);
  co_return co_await std::move(t);
}

Task<Result<MsgPtr>> LocalServer::ServeMsg(ContextPtr ctx, MsgPtr m) {
  return handlerWithContext(std::move(ctx), handler_, std::move(m));
}

std::shared_ptr<LocalServer> NewLocalServer(handler h) {
  return std::make_shared<LocalServer>(std::make_shared<const handler>(std::move(h)));
}

Msg ServerFailure(const Msg& request) {
  Msg m;
  m.Id = request.Id;
  m.Response = true;
  m.Opcode = request.Opcode;
  if (request.Opcode == OpcodeQuery) {
    m.RecursionDesired = request.RecursionDesired;
    m.CheckingDisabled = request.CheckingDisabled;
  }
  if (!request.Question.empty()) m.Question.push_back(request.Question.front());
  m.Rcode = RcodeServerFailure;
  return m;
}

// --- the UDP listener ---

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Executor ex, asio::ip::udp::socket s, handler h)
      : ex(std::move(ex)), socket(std::move(s)), current(std::make_shared<const handler>(std::move(h))) {}

  std::shared_ptr<const handler> Handler() {
    std::lock_guard lk(mu);
    return current;
  }

  // Waits for readiness, then takes every queued datagram without waiting
  // (one epoll round per burst instead of one per query) and serves each
  // inline until a query hands receiving to a new loop (HandOffReceiving).
  Task<void> Loop() {
    auto rx = std::make_shared<Receiver>();
    std::weak_ptr<Impl> weak = shared_from_this();
    rx->hand_off = [weak] {
      if (auto self = weak.lock()) self->tasks.SpawnFn(self->ex, [self]() -> Task<void> { co_await self->Loop(); });
    };
    const ContextPtr ctx = WithValue(Context::Background(), &kReceiverKey, rx);
    std::vector<uint8_t> buf(kMaxMsgSize);
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    for (;;) {
      auto [wait_ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, kTuple);
      if (wait_ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      for (int i = 0; i < kBurst; ++i) {
        asio::ip::udp::endpoint from;
        const size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) continue;  // an ICMP error of an earlier reply, and the like
        Result<Msg> parsed = Msg::Unpack({buf.data(), n});
        if (!parsed.ok()) continue;  // not a DNS message: no answer
        auto req = std::make_shared<Msg>(std::move(*parsed));
        rx->inline_query = req.get();
        try {
          co_await ServeDNS(ctx, req, from);
        } catch (...) {
          // Cancellation ends the loop; anything else is reported and the
          // loop goes on (a query task of its own would have been ended).
          std::exception_ptr e = std::current_exception();
          if (IsAbort(e)) throw;
          ReportUnhandled(e);
        }
        rx->inline_query = nullptr;
        if (rx->retired) co_return;  // a new loop receives now
      }
    }
  }

  Task<void> ServeDNS(ContextPtr ctx, MsgPtr req, asio::ip::udp::endpoint from) {
    std::shared_ptr<const handler> h = Handler();
    Result<MsgPtr> res = co_await handlerWithContext(ctx, h, req);
    std::vector<uint8_t> out;
    Error err = res.ok() ? (*res)->PackTo(out) : res.error();
    if (err) {
      Msg fail = ServerFailure(*req);
      if (fail.PackTo(out)) co_return;
    }
    // The socket is non-blocking: a send that fits goes out at once, without
    // a trip through the reactor; only a full buffer waits.
    boost::system::error_code ec;
    socket.send_to(asio::buffer(out), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec, n] = co_await socket.async_send_to(asio::buffer(out), from, kTuple);
      (void)wait_ec;  // the client is gone or its buffer is full: nothing to do
      (void)n;
    }
  }

  Executor ex;
  asio::ip::udp::socket socket;
  TaskGroup tasks{"dns server"};
  std::mutex mu;
  std::shared_ptr<const handler> current;
};

void Server::SetHandler(handler h) {
  auto next = std::make_shared<const handler>(std::move(h));
  std::lock_guard lk(impl_->mu);
  impl_->current = std::move(next);
}

Task<void> Server::Close() {
  auto impl = impl_;
  impl->tasks.Cancel();
  // The socket belongs to its worker: close it there.
  asio::post(impl->ex, [impl] {
    boost::system::error_code ec;
    impl->socket.close(ec);
  });
  co_await impl->tasks.JoinOrCancel();
}

std::string Server::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  if (ec) return "";
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

namespace {

struct Listener {
  std::mutex mu;
  std::shared_ptr<Server> server;
  std::string address;
};

Listener& Current() {
  static Listener l;
  return l;
}

}  // namespace

std::string CurrentServerAddr() {
  Listener& l = Current();
  std::lock_guard lk(l.mu);
  return l.server ? l.server->LocalAddr() : "";
}

Task<void> ReCreateServer(std::string addr, ResolverPtr resolver, EnhancerPtr mapper) {
  Listener& l = Current();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(l.mu);
    if (l.server && addr == l.address && resolver) {
      l.server->SetHandler(NewHandler(resolver, mapper));
      co_return;
    }
    old = std::move(l.server);
    l.address.clear();
  }
  if (old) co_await old->Close();
  if (addr.empty() || !resolver) co_return;

  auto hp = SplitHostPort(addr);
  if (!hp.ok()) {
    log::Errorln("Start DNS server error: {}", hp.error().Message());
    co_return;
  }
  const auto& [host, port_text] = *hp;
  if (port_text.empty() || port_text == "0") co_return;
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) {
    log::Errorln("Start DNS server error: {}", "address " + addr + ": invalid port");
    co_return;
  }
  IPAddr ip;
  if (host.empty()) {
    ip = *IPAddr::Parse("::");  // both families, as the other listeners
  } else {
    ContextPtr bg = Context::Background();
    Result<IPAddr> r = co_await resolver::ResolveIP(bg, host);
    if (!r.ok()) {
      log::Errorln("Start DNS server error: {}", r.error().Message());
      co_return;
    }
    ip = *r;
  }
  const Executor ex = NewConnectionExecutor();
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  const asio::ip::udp::endpoint ep(asio::ip::make_address(ip.String(), ec), static_cast<uint16_t>(port));
  asio::ip::udp::endpoint bind_ep = ep;
  const bool parsed = !ec;
  if (parsed) socket.open(ep.protocol(), ec);
  if (parsed && host.empty()) {
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // A kernel without IPv6: the IPv4 wildcard is all there is.
      socket.close(ec);
      bind_ep = asio::ip::udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
      socket.open(bind_ep.protocol(), ec);
    }
  }
  if (!ec) socket.bind(bind_ep, ec);
  if (ec) {
    log::Errorln("Start DNS server error: {}", "listen udp " + addr + ": " + ec.message());
    co_return;
  }
  auto impl = std::make_shared<Server::Impl>(ex, std::move(socket), NewHandler(resolver, mapper));
  auto server = std::make_shared<Server>(impl);
  impl->tasks.SpawnFn(ex, [impl]() -> Task<void> { co_await impl->Loop(); });
  {
    std::lock_guard lk(l.mu);
    l.server = server;
    l.address = addr;
  }
  log::Infoln("DNS server listening at: {}", server->LocalAddr());
}

}  // namespace core::dns
