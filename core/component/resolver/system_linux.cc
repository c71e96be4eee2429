// The system resolver: getaddrinfo(3) on the blocking pool. getaddrinfo
// blocks for as long as the system's name servers take, so it never runs on an
// io thread; the caller waits on an event and gives up when its context ends.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "core/common/sync.h"
#include "core/component/resolver/resolver.h"

namespace core::resolver {

namespace {

struct Query {
  Event done;
  Result<IPList> result;
};

Result<IPList> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return ErrIPNotFound;
    return Error::New("lookup " + host + ": " + gai_strerror(rc));
  }
  IPList out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IPAddr ip;
    if (ai->ai_family == AF_INET) {
      auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
      ip = IPAddr::FromBytes(p, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      ip = IPAddr::FromBytes(p, 16);
    }
    if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(list);
  if (out.empty()) return ErrIPNotFound;
  return out;
}

}  // namespace

Task<Result<IPList>> LookupSystem(ContextPtr ctx, std::string host, int family) {
  using namespace asio::experimental::awaitable_operators;
  if (!ctx) ctx = Context::Background();
  if (Error e = ctx->Err()) co_return e;
  // The query holds its own state: it may outlive this call when ctx ends.
  auto q = std::make_shared<Query>();
  asio::post(Runtime::Default().BlockingExecutor(), [q, host, family] {
    q->result = GetAddrInfo(host, family);
    q->done.Set();
  });
  auto which = co_await (q->done.Wait() || ctx->Done());
  if (which.index() == 1) co_return ctx->Err();
  co_return q->result;
}

}  // namespace core::resolver
