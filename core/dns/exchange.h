// One DNS query and its answer over an open connection: the message library's
// client side. Framing follows the connection kind: a datagram connection
// carries the bare message, a stream connection the 2-byte length prefix of
// RFC 1035 section 4.2.2. Deadlines are the caller's (set on the connection).
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"
#include "core/dns/msg.h"

namespace core::dns {

using MsgPtr = std::shared_ptr<Msg>;

extern const Error ErrId;  // "dns: id mismatch"

// Writes m and reads its answer. Over a datagram connection answers with
// another ID are skipped and the next datagram is read; the receive buffer
// is the query's EDNS payload size when it carries one of at least 512,
// else udp_size (512 when 0). Over a stream an answer with another ID fails
// with ErrId. A reply that does not parse fails with the parser's error.
Task<Result<MsgPtr>> ExchangeConn(net::Conn& conn, const Msg& m, bool datagram, uint16_t udp_size);

}  // namespace core::dns
