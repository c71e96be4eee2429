/*
 * Packs one query, writes it and waits for the answer on the same connection, returning the first
 * error met. The two connection kinds share the packing and part ways in framing and in how they
 * treat an answer with a foreign ID.
 */
#include "core/dns/exchange.h"

#include <algorithm>
#include <vector>

#include "core/common/net/full_reader.h"

namespace core::dns {

const Error ErrId = Error::New("dns: id mismatch");

Task<Result<MsgPtr>> ExchangeConn(net::Conn& conn, const Msg& m, bool datagram, uint16_t udp_size) {
  std::vector<uint8_t> out;
  if (!datagram) out.resize(2);  // the length goes in front
  // PackTo clears its output and counts compression offsets from its start, so the message is
  // packed apart from the length prefix.
  std::vector<uint8_t> packed;
  Error e = m.PackTo(packed);
  if (e) co_return e;
  if (datagram) {
    out = std::move(packed);
  } else {
    out[0] = static_cast<uint8_t>(packed.size() >> 8);
    out[1] = static_cast<uint8_t>(packed.size());
    out.insert(out.end(), packed.begin(), packed.end());
  }
  IoResult w = co_await conn.Write(out);
  if (w.err) co_return w.err;

  if (datagram) {
    size_t size = udp_size == 0 ? kMinMsgSize : udp_size;
    if (m.Opt && m.Opt->UDPSize >= kMinMsgSize) size = m.Opt->UDPSize;
    std::vector<uint8_t> buf(size);
    // Skipped datagrams aren't counted: the loop ends on a matching ID, a parse error or a read
    // error, such as one from the caller's deadline.
    for (;;) {
      IoResult r = co_await conn.Read(buf);
      if (r.err) co_return r.err;
      Result<Msg> reply = Msg::Unpack(std::span<const uint8_t>(buf.data(), r.n));
      if (!reply.ok()) co_return reply.error();
      // A late answer to an earlier query on this socket, or a forgery.
      if (reply->Id != m.Id) continue;
      co_return std::make_shared<Msg>(std::move(*reply));
    }
  }

  uint8_t len_buf[2];
  e = co_await net::ReadFull(conn, len_buf);
  if (e) co_return e;
  const size_t len = size_t{len_buf[0]} << 8 | len_buf[1];
  // A length below the DNS header can't be a message, so it fails before the body is awaited.
  if (len < kHeaderSize) co_return ErrBufTooShort;
  std::vector<uint8_t> buf(len);
  e = co_await net::ReadFull(conn, buf);
  if (e) co_return e;
  Result<Msg> reply = Msg::Unpack(buf);
  if (!reply.ok()) co_return reply.error();
  if (reply->Id != m.Id) co_return ErrId;
  co_return std::make_shared<Msg>(std::move(*reply));
}

}  // namespace core::dns
