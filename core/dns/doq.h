// DNS over QUIC (RFC 9250): one QUIC connection per upstream, kept open and
// shared by every query, one bidirectional stream per query carrying the
// message behind a 2-byte big-endian length, ID 0 on the wire and the
// caller's ID back. The socket comes from listenPacket and the target from
// the upstream's dial handler, so the server is reached directly, bound to
// an interface or through a proxy that carries UDP.
//
// A failed exchange closes the shared connection (code 1) so the next one
// reconnects; one that failed on a connection that existed before it, with
// an error after which a new connection may succeed, reconnects and asks
// again, at most twice.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/sync.h"
#include "core/dns/client.h"
#include "core/transport/quic/quic.h"

namespace core::dns {

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(resolver::ResolverPtr r, std::string addr, constant::ProxyAdapterPtr proxyAdapter,
              std::string proxyName);
  ~dnsOverQUIC() override;  // closes the connection, as Close does

  std::string Address() override { return addr; }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  // Closes the current connection with code 0.
  Error Close();

  // The QUIC settings the next connection dials with.
  transport::quic::Config currentQuicConfig();

 private:
  Task<Result<MsgPtr>> exchangeQUIC(ContextPtr ctx, const Msg& msg);
  // The stored connection when allowed, else a new one (which replaces it).
  Task<Result<transport::quic::ConnectionPtr>> getConnection(ContextPtr ctx, bool useCached);
  // One question on a stream of c, on c's executor. opened is false when no
  // stream could be opened (result holds why).
  struct Asked {
    bool opened = false;
    Result<MsgPtr> result;
  };
  Task<Asked> askOn(ContextPtr ctx, transport::quic::ConnectionPtr c,
                    std::shared_ptr<const std::vector<uint8_t>> wire);
  Task<Asked> ask(ContextPtr ctx, transport::quic::ConnectionPtr c, std::shared_ptr<const std::vector<uint8_t>> wire);
  Task<Result<transport::quic::ConnectionPtr>> openConnection(ContextPtr ctx);
  Task<Result<MsgPtr>> readMsg(ContextPtr ctx, transport::quic::StreamPtr stream);
  void closeConnWithError(const Error& err);
  transport::quic::ConnectionPtr storedConn();

  std::mutex quicConfigGuard;
  transport::quic::Config quicConfig;  // under quicConfigGuard
  // connMu guards conn; openMu makes callers that need a new connection
  // open one after another (held across the dial, so not a plain lock).
  std::mutex connMu;
  transport::quic::ConnectionPtr conn;
  AsyncMutex openMu;
  const std::string addr;
  const constant::ProxyAdapterPtr proxyAdapter;
  const std::string proxyName;
  const resolver::ResolverPtr r;
};

// The DoQ upstream for addr (host:port); never fails.
std::shared_ptr<dnsOverQUIC> newDoQ(resolver::ResolverPtr r, std::string addr, constant::ProxyAdapterPtr proxyAdapter,
                                    std::string proxyName);

}  // namespace core::dns
