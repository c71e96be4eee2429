// The device's UDP path to its peers, opened lazily through a caller's
// dialer: in connect mode one UDP dial to the connect address (every message
// goes there), otherwise one unconnected socket that sends to each peer's
// endpoint. A read or send failure closes the path; the next send opens it
// again. Bytes 1 to 3 of every outgoing message longer than 3 bytes carry
// the endpoint's reserved bytes (or the default ones) and are zeroed on
// every incoming one.
//
// Used from the device's executor only, except Close (any thread).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/dialer.h"
#include "core/common/netip.h"
#include "core/common/pool/buffer.h"
#include "core/common/sync.h"

namespace core::transport::wireguard {

using Reserved = std::array<uint8_t, 3>;

// Where the bind's failures go ("connect to server: ...", "read packet: ...").
class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  virtual void NewError(ContextPtr ctx, Error err) = 0;
};

// A peer's endpoint: the text it was configured with (the key of its
// reserved bytes) and the address datagrams go to (learned from the peer's
// traffic when it roams).
struct Endpoint {
  std::string text;
  std::optional<AddrPort> addr;
};

class Bind {
 public:
  Bind(ContextPtr ctx, std::shared_ptr<ErrorHandler> handler, std::shared_ptr<net::Dialer> dialer, bool connect,
       std::string connect_address, Reserved reserved);
  ~Bind();

  // Reserved bytes for messages to this endpoint (its configured text).
  void SetReservedForEndpoint(const std::string& endpoint, Reserved reserved);
  bool ConnectMode() const { return connect_; }

  // Sends one message (its bytes 1 to 3 are overwritten). Opens the path
  // when needed; a failure closes it and is returned.
  Task<Error> Send(std::span<uint8_t> msg, const Endpoint& to);

  struct Received {
    pool::Buffer data;
    std::optional<AddrPort> from;  // the sender; in connect mode the path's remote address when known
  };
  // The next datagram. Opens the path at first; after a failure waits until
  // a send opened it again. Fails only once the bind is closed.
  Task<Result<Received>> Receive();

  void Close();

 private:
  struct Path {
    net::ConnPtr conn;        // connect mode
    net::PacketConnPtr pc;    // otherwise
    std::optional<AddrPort> remote;
    uint64_t generation = 0;
  };
  // The open path, opening it when there is none.
  Task<Result<std::shared_ptr<Path>>> Open();
  void Drop(const std::shared_ptr<Path>& path);
  const Reserved& ReservedFor(const Endpoint& to) const;

  ContextPtr ctx_;
  std::shared_ptr<ErrorHandler> handler_;
  std::shared_ptr<net::Dialer> dialer_;
  bool connect_;
  std::string connect_address_;
  Reserved reserved_;
  std::map<std::string, Reserved> reserved_by_endpoint_;

  AsyncMutex opening_;
  std::shared_ptr<Path> path_;
  uint64_t generation_ = 0;
  std::shared_ptr<Event> opened_ = std::make_shared<Event>();
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;  // guards path_ against Close from another thread
};

}  // namespace core::transport::wireguard
