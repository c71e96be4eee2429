// What TUIC versions 4 and 5 share: the client interface the client pool
// holds, the dial function through which a client gets its QUIC transport,
// the UDP relay mode, the handler interface the TUIC server drives, the
// stream connection over one QUIC stream and the two errors the pool
// recognises.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/addr.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"
#include "core/constant/adapters.h"
#include "core/transport/quic/quic.h"

namespace core::transport::tuic {

// How the UDP packets of an association travel.
enum class UdpRelayMode : uint8_t {
  QUIC = 0,    // each packet on a unidirectional stream of its own
  NATIVE = 1,  // each packet as one QUIC datagram
};

// "tuic: client closed": the reason text a client closes its QUIC
// connection with once the client was closed or released.
extern const Error ErrClientClosed;
// "tuic: too many open streams": a dial found the client's stream limit reached.
extern const Error ErrTooManyOpenStreams;

// Gives a client the shared QUIC transport of its dialer and the server's
// address; called only when the client holds no QUIC connection.
using DialFunc = std::function<Task<Result<std::pair<quic::TransportPtr, net::Addr>>>(ContextPtr ctx,
                                                                                      constant::DialerPtr dialer)>;

// A client of either version, as the client pool holds it. Any thread.
class Client {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~Client() = default;

  // Marks the client closed: its QUIC connection is closed now when nothing
  // is counted on it, else when the last counted stream is released.
  virtual void Close() = 0;
  // One TCP relay to the metadata's destination.
  virtual Task<Result<net::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::MetadataPtr metadata,
                                                           constant::DialerPtr dialer, DialFunc dial) = 0;
  virtual constant::DialerPtr DialerRef() const = 0;
  // The zero time point until SetLastVisited stored one.
  virtual WallTime LastVisited() const = 0;
  // One UDP association.
  virtual Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::MetadataPtr metadata,
                                                                  constant::DialerPtr dialer, DialFunc dial) = 0;
  // Relays and associations counted on the client.
  virtual int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(WallTime t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The per-connection handler of one version, driven by the TUIC server.
// Every operation may run concurrently with the others.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // True once this version's authentication succeeded on the connection.
  virtual bool AuthOk() const = 0;
  // One QUIC datagram whose first byte is this version; the bytes stay
  // valid until the returned task completes.
  virtual Task<Error> HandleMessage(std::span<const uint8_t> message) = 0;
  // One accepted bidirectional stream; its first byte (the version) has
  // been peeked, not consumed.
  virtual Task<Error> HandleStream(std::shared_ptr<net::BufferedConn> conn) = 0;
  // The authentication timeout passed and no handler of the connection is
  // authenticated: close the connection with the version's timeout code.
  virtual void HandleTimeout() = 0;
  // One accepted unidirectional stream, buffered (4096 bytes), its first
  // byte peeked, not consumed.
  virtual Task<Error> HandleUniStream(std::shared_ptr<net::BufferedConn> reader) = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// A bidirectional QUIC stream as a stream connection with a safe close:
// the close gives a writer stuck in flow control a deadline error, then
// stops reading (code 0) and ends the sending side under the write lock,
// so no write is cut in two, and then runs the close hook once.
class QuicStreamConn;
using CloseHook = std::function<void()>;

// The hook may be empty. Addresses are those reported by LocalAddr and
// RemoteAddr (the QUIC connection's).
std::shared_ptr<QuicStreamConn> NewQuicStreamConn(quic::StreamPtr stream, net::Addr local, net::Addr remote,
                                                  CloseHook close_hook);

class QuicStreamConn final : public net::Conn {
 public:
  QuicStreamConn(quic::StreamPtr stream, net::Addr local, net::Addr remote, CloseHook close_hook);

  Task<IoResult> Read(std::span<uint8_t> p) override { return stream_->Read(p); }
  // The whole buffer under the write lock.
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  // Starts the close (on the stream's executor) and returns at once; the
  // result of a close already done is returned as it was.
  Error Close() override;
  // The close, awaited: every caller gets the result of the one close.
  Task<Error> AsyncClose() override;

  bool SupportsCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Executor GetExecutor() const override { return stream_->GetExecutor(); }

  // The stream's own operations (on its executor).
  void CancelRead(uint64_t code) { stream_->CancelRead(code); }
  void CancelWrite(uint64_t code) { stream_->CancelWrite(code); }
  int64_t StreamID() const { return stream_->StreamID(); }
  const quic::StreamPtr& Stream() const { return stream_; }

  // The close's state, shared with the task that runs the close.
  struct State;

 private:
  quic::StreamPtr stream_;
  net::Addr local_;
  net::Addr remote_;
  std::shared_ptr<State> state_;
};

}  // namespace core::transport::tuic
