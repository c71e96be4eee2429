// Port hopping: the client sends to one of the server's ports and moves to a
// fresh socket and another random port every hop interval. The socket used
// before the last hop is still read until the next one, and every datagram
// is reported as coming from one constant address (network "udp-hop"), so
// the QUIC connection on top sees a single unchanging peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/net/conn.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/transport/hysteria/obfs/obfs.h"
#include "core/transport/hysteria/utils/utils.h"
#include "core/tunnel/queue.h"

namespace core::transport::hysteria::conns::udp {

inline constexpr size_t kHopQueueSize = 1024;

// "443,8443-8445" -> 443 8443 8444 8445. Pieces are split at ","; a range
// may be given either way round; spaces are not trimmed and duplicates stay.
Result<std::vector<uint16_t>> parsePorts(std::string_view text);

// The reported source of every datagram: its text is the server text the
// connection was made with, its raw address the resolved server address.
net::Addr udpHopAddr(const std::string& server, const net::Addr& resolved);

class ObfsUDPHopClientPacketConn : public net::PacketConn,
                                   public std::enable_shared_from_this<ObfsUDPHopClientPacketConn> {
 public:
  ~ObfsUDPHopClientPacketConn() override;

  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  // The queued datagram's own buffer, without a copy.
  Task<net::WaitReadResult> WaitReadFrom() override;
  // Goes to the current port whatever addr says.
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  // Reads copy queued datagrams; writes pass through to the current socket
  // (to the current port, as WriteTo).
  size_t TryReadBatch(std::span<net::PacketSlot> slots) override;
  net::BatchWriteResult TryWriteBatch(const net::PacketBatch& batch, const net::Addr& to, bool offload) override;
  bool SupportsBatch() const override { return true; }
  Error Close() override;
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  net::Addr LocalAddr() const override;
  Executor GetExecutor() const override { return ex_; }

  // Remembered and applied to every later socket too; the current socket's
  // result is returned (success for one without a native socket).
  Error SetReadBuffer(int size);
  Error SetWriteBuffer(int size);

  // For tests: the port datagrams go to now.
  uint16_t CurrentPort() const;

 protected:
  struct Private {};

 public:
  ObfsUDPHopClientPacketConn(Private, Executor ex, net::Addr serverAddr, std::vector<net::Addr> serverAddrs,
                             TimeSource::Duration hopInterval, obfs::ObfuscatorPtr obfs, utils::PacketDialerPtr dialer,
                             net::Addr resolved, TimeSourcePtr clock);

 protected:
  friend Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> NewObfsUDPHopClientPacketConn(
      std::string, std::string, TimeSource::Duration, obfs::ObfuscatorPtr, utils::PacketDialerPtr, TimeSourcePtr);

  // A socket of the connection: what is read and written (wrapped when
  // obfuscating) and the plain socket underneath.
  struct Socket {
    net::PacketConnPtr conn;
    net::PacketConnPtr raw;
  };
  struct udpPacket {
    pool::Buffer buf;
    net::Addr addr;  // the socket's reported source
  };

  Socket Wrap(net::PacketConnPtr raw) const;
  void Start(Socket first);
  void StartRecv(Socket s);
  Task<void> recvRoutine(Socket s);
  Task<void> hopRoutine();
  Task<void> hop();
  int RawHandle() const;

  const Executor ex_;
  const net::Addr serverAddr_;
  std::vector<net::Addr> serverAddrs_;
  const TimeSource::Duration hopInterval_;
  const obfs::ObfuscatorPtr obfs_;
  const utils::PacketDialerPtr dialer_;
  const net::Addr resolved_;
  const TimeSourcePtr clock_;

  mutable std::shared_mutex connMutex_;  // never held across an await
  Socket prevConn_;
  Socket currentConn_;
  size_t addrIndex_ = 0;
  int readBufferSize_ = 0;
  int writeBufferSize_ = 0;
  bool closed_ = false;

  tunnel::BoundedQueue<udpPacket> recvQueue_{kHopQueueSize};
  Event closeChan_;
  TaskGroup tasks_{"hysteria udp hop"};
};

// The same with access to the current plain socket's descriptor.
class ObfsUDPHopClientPacketConnWithSyscall final : public ObfsUDPHopClientPacketConn {
 public:
  using ObfsUDPHopClientPacketConn::ObfsUDPHopClientPacketConn;
  // The descriptor, or "not supported" when the socket has none.
  Result<int> SyscallConn() const;
};

extern const Error ErrInvalidPort;       // "invalid port"
extern const Error ErrInvalidPortRange;  // "invalid port range"
extern const Error ErrNotSupported;      // "not supported"
extern const Error ErrInvalidHopInterval;  // "invalid hop interval"

// Parses the ports, resolves server through the dialer, opens the first
// socket and starts hopping every hopInterval (which must be positive) on
// clock (null: the real one). Returns the variant with SyscallConn when the
// first socket is a native one.
Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> NewObfsUDPHopClientPacketConn(
    std::string server, std::string ports, TimeSource::Duration hopInterval, obfs::ObfuscatorPtr obfs,
    utils::PacketDialerPtr dialer, TimeSourcePtr clock = nullptr);

}  // namespace core::transport::hysteria::conns::udp
