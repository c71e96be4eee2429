// The Hysteria (version 1) client: one QUIC connection to the server at a
// time, made on the first dial and re-made when a stream can no longer be
// opened on it. A control stream runs once per connection (version, rates,
// authentication); each proxied TCP connection and each UDP session has a
// stream of its own, and UDP payloads travel as QUIC datagrams, fragmented
// when the connection refuses one as too large.
//
// Threading: every call may come from any executor. The QUIC connection and
// its streams live on the executor of the packet connection they were
// dialed over; work on them hops there and the caller resumes on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/tls/config.h"
#include "core/transport/hysteria/core/protocol.h"
#include "core/transport/hysteria/obfs/obfs.h"
#include "core/transport/hysteria/transport/transport.h"
#include "core/transport/hysteria/utils/utils.h"
#include "core/transport/quic/quic.h"
#include "core/tunnel/queue.h"

namespace core::transport::hysteria {

// A congestion controller for one QUIC connection, from the rate (bytes
// per second) the server grants for receiving.
using CongestionFactory = std::function<std::shared_ptr<quic::CongestionController>(uint64_t refBPS)>;

// "closed": the client was closed, or a UDP session read after its end.
extern const Error ErrHysteriaClosed;

inline constexpr size_t kUDPSessionQueueSize = 1024;
inline constexpr auto kControlStreamTimeout = std::chrono::seconds(10);

struct UDPReadResult {
  std::vector<uint8_t> Data;
  std::string Addr;  // "host:port", an IPv6 host in brackets
  Error Err;
};

// A UDP session through the server.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  virtual Error Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
  // The next message, waiting without limit; "closed" once the session ended.
  virtual Task<UDPReadResult> ReadFrom() = 0;
  virtual Error SetDeadline(net::Deadline t) = 0;
  // Ends the whole session when it passes (a waiting ReadFrom then returns
  // "closed").
  virtual Error SetReadDeadline(net::Deadline t) = 0;
  virtual Error SetWriteDeadline(net::Deadline t) = 0;
  // addr: "host:port". Sent whole, or in fragments when the connection
  // refuses it as too large.
  virtual Task<Error> WriteTo(std::span<const uint8_t> p, std::string addr) = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, transport::ClientTransport transport, std::string serverAddr, std::string serverPorts,
         std::string protocol, uint64_t sendBPS, uint64_t recvBPS, std::vector<uint8_t> auth,
         CongestionFactory congestionFactory, obfs::ObfuscatorPtr obfuscator,
         std::shared_ptr<const tls::Config> tlsConfig, quic::Config quicConfig, TimeSource::Duration hopInterval,
         bool fastOpen);

  // A stream connection to "host:port" through the server. Its local and
  // remote addresses are the QUIC connection's.
  Task<Result<net::ConnPtr>> DialTCP(std::string addr, utils::PacketDialerPtr dialer);
  Task<Result<UDPConnPtr>> DialUDP(utils::PacketDialerPtr dialer);
  // Closes the connection (code 0) and refuses every later open.
  Task<Error> Close();

  // For tests: the current QUIC connection (null before the first connect).
  quic::ConnectionPtr CurrentConnection();
  // For tests: UDP sessions registered on the current connection.
  size_t SessionCount();

 private:
  struct Session;
  using SessionTable = std::unordered_map<uint32_t, std::shared_ptr<Session>>;
  class quicPktConn;
  struct Opened {
    quic::ConnectionPtr conn;
    quic::StreamPtr stream;
  };

  Task<Error> connectToServer(utils::PacketDialerPtr dialer);
  Task<Result<serverHello>> handleControlStream(quic::ConnectionPtr conn, quic::StreamPtr stream);
  Task<Error> handshake(quic::ConnectionPtr conn);
  Task<void> handleMessage(quic::ConnectionPtr conn);
  Task<Result<Opened>> openStreamWithReconnect(utils::PacketDialerPtr dialer);
  Task<Result<net::ConnPtr>> tcpRequest(Opened o, std::string host, uint16_t port);
  Task<Result<uint32_t>> udpRequest(Opened o);
  void Deliver(udpMessage m);

  const transport::ClientTransport transport_;
  const std::string serverAddr_;
  const std::string serverPorts_;
  const std::string protocol_;
  const uint64_t sendBPS_;
  const uint64_t recvBPS_;
  const std::vector<uint8_t> auth_;
  const CongestionFactory congestionFactory_;
  const obfs::ObfuscatorPtr obfuscator_;
  const std::shared_ptr<const tls::Config> tlsConfig_;
  const quic::Config quicConfig_;
  quic::ConnectionPtr quicSession_;  // under reconnectMutex_ (and conn_mu_ for the test accessor)
  AsyncMutex reconnectMutex_;
  std::mutex conn_mu_;
  bool closed_ = false;
  std::shared_mutex udpSessionMutex_;
  std::shared_ptr<SessionTable> udpSessionMap_;
  std::mutex defragMu_;
  defragger udpDefragger_;
  const TimeSource::Duration hopInterval_;
  const bool fastOpen_;
  TaskGroup tasks_{"hysteria client", ProcessTasks()};
};
using ClientPtr = std::shared_ptr<Client>;

// Sends m as one datagram on conn (on its executor); when the connection
// refuses it as too large, again in fragments sized by the limit it reports,
// under a fresh random MsgID. A message that cannot be cut to fit fails with
// the too-large error.
Error SendUDPMessage(quic::Connection& conn, udpMessage m);

// Never fails; connects on the first dial.
ClientPtr NewClient(transport::ClientTransport transport, std::string serverAddr, std::string serverPorts,
                    std::string protocol, uint64_t sendBPS, uint64_t recvBPS, std::vector<uint8_t> auth,
                    CongestionFactory congestionFactory, obfs::ObfuscatorPtr obfuscator,
                    std::shared_ptr<const tls::Config> tlsConfig, quic::Config quicConfig,
                    TimeSource::Duration hopInterval, bool fastOpen);

}  // namespace core::transport::hysteria
