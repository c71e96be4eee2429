// The Mux.Cool server: serves one connection over which a client carries
// many sub-connections (what a VMess request with the Mux command opens,
// reported as a connection to kMuxDestination). The frames are those of
// xudp.h. Every New frame starts a sub-connection:
//
// - TCP: the handler gets a stream whose reads are the data of the session's
//   frames and whose writes go back as Keep frames. An End frame from the
//   client ends the stream's input (the handler reads end of stream); one
//   with the error option aborts the stream. When the handler's side ends
//   (closes, or half-closes its output), the server sends End.
// - UDP: the handler gets a packet connection. Each datagram goes to the
//   address its frame names (XUDP) or else to the session's target; replies
//   go back as Keep frames naming their source. The New frame's global id,
//   when the client sends one, goes to the handler with the connection.
//
// The connection is read in one loop; a session holds what its handler has
// not taken yet up to kMuxSessionHold bytes, beyond which the loop waits for
// it (the protocol has no flow control, so a stalled sub-connection stalls
// its siblings, as with other servers). Keep-alive frames are skipped; a Keep
// frame for a session that does not exist is answered with End. A frame
// that does not parse ends the connection with every sub-connection.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "core/common/net/conn.h"
#include "core/transport/vmess/xudp.h"

namespace core::transport::vmess {

// What one session may hold unread before the reader waits.
inline constexpr size_t kMuxSessionHold = 512 << 10;

// "mux: bad frame": a frame whose metadata does not parse.
extern const Error ErrMuxBadFrame;

struct MuxServerHandler {
  // Each keeps the sub-connection's task for as long as it uses it. The
  // stream reports the outer connection's addresses; the packet connection
  // takes writes from any executor.
  std::function<Task<Error>(net::ConnPtr stream, net::Addr destination)> NewConnection;
  std::function<Task<Error>(net::PacketConnPtr flow, net::Addr destination,
                            std::optional<std::array<uint8_t, 8>> globalID)>
      NewPacketConnection;
  // A sub-connection whose handler failed (optional).
  std::function<void(const Error&)> NewError;
};

// Serves conn until the client ends it (or it fails) and every
// sub-connection's handler has returned; conn is closed on the way out. When
// conn ends, the sub-connections still open are ended with it (their
// handlers are cancelled). Returns nil for a clean end of the connection,
// else why it ended (a bad frame, a read failure). Runs on conn's executor.
Task<Error> ServeMux(net::ConnPtr conn, MuxServerHandler handler);

}  // namespace core::transport::vmess
