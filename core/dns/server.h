// The DNS handler chain (hosts, fake IP, mapping, resolver), the local server
// the TUN inbound asks, and the core's UDP DNS listener.
//
// Handlers look only at the first question and never change the request:
// every reply is a message of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/context.h"
#include "core/common/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/context/dns_context.h"
#include "core/dns/enhancer.h"
#include "core/dns/msg.h"
#include "core/dns/resolver.h"

namespace core::dns {

extern const Error ErrNoQuestionRequired;  // "at least one question is required"

using DNSContextPtr = std::shared_ptr<context::DNSContext>;
using handler = std::function<Task<Result<MsgPtr>>(DNSContextPtr ctx, MsgPtr r)>;
using middleware = std::function<handler(handler next)>;

// hosts (when the resolver has hosts), fake IP (fake-ip mode), mapping (any
// mode but normal), then the resolver. mapper may be null (normal mode).
handler NewHandler(ResolverPtr resolver, EnhancerPtr mapper);

// Runs h for m in a new DNS context over ctx; a message without a question
// fails with ErrNoQuestionRequired.
Task<Result<MsgPtr>> handlerWithContext(ContextPtr ctx, std::shared_ptr<const handler> h, MsgPtr m);

class LocalServer final : public resolver::LocalServer {
 public:
  explicit LocalServer(std::shared_ptr<const handler> h) : handler_(std::move(h)) {}
  Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr m) override;

 private:
  std::shared_ptr<const handler> handler_;  // held by each query while it runs
};

std::shared_ptr<LocalServer> NewLocalServer(handler h);

// The UDP listener. Its receive loop answers queries inline; a query that
// goes to the upstreams first hands receiving to a new loop, so none waits
// behind another. Every loop is a task of the server's group.
class Server {
 public:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Queries that arrive later use h; running ones keep theirs.
  void SetHandler(handler h);
  // Ends the loop and every query task; returns once all have ended.
  Task<void> Close();
  // Where the socket is bound ("127.0.0.1:5353").
  std::string LocalAddr() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// (Re)starts the process's UDP DNS listener on addr ("host:port"), or stops
// it when addr is empty. The same address with a resolver only swaps the
// handler. Failures are logged ("Start DNS server error: %s"); a port that
// is empty or "0" starts nothing. Calls must not overlap (the configuration
// apply makes them one at a time).
Task<void> ReCreateServer(std::string addr, ResolverPtr resolver, EnhancerPtr mapper);
// The running listener's local address; empty when none runs.
std::string CurrentServerAddr();

// The SERVFAIL reply the listener sends when the chain fails.
Msg ServerFailure(const Msg& request);

}  // namespace core::dns
