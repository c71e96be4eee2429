/*
 * Reads the fields in wire order and stores views of the caller's buffer, not copies. The alert is
 * set before any parsing, so framing failures simply return and only a repeated extension changes
 * it. It therefore holds decode_error after success too, and matters only with an error.
 */
#include "core/component/tls/uclient/server_hello.h"

#include <set>

#include "core/component/tls/uclient/engine_internal.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

Result<ServerHelloMsg> ParseServerHello(std::span<const uint8_t> body, uint8_t& alert) {
  alert = kAlertDecodeError;
  static const Error kBad = Error::New("tls: malformed ServerHello");
  ByteReader r(body), sid, exts;
  ServerHelloMsg m;
  if (!r.U16(m.Vers) || !r.Bytes(32, m.Random) || !r.Prefixed(1, sid) || !r.U16(m.CipherSuite) ||
      !r.U8(m.CompressionMethod))
    return kBad;
  m.SessionId = sid.Rest();
  // If bytes remain, one length-prefixed block must use them all up.
  if (!r.Empty() && (!r.Prefixed(2, exts) || !r.Empty())) return kBad;

  std::set<uint16_t> seen;
  while (!exts.Empty()) {
    ExtensionView e;
    ByteReader data;
    if (!exts.U16(e.Type) || !exts.Prefixed(2, data)) return kBad;
    if (!seen.insert(e.Type).second) {
      alert = kAlertIllegalParameter;
      return Error::New("tls: duplicate extension in ServerHello");
    }
    e.Data = data.Rest();
    m.Extensions.push_back(e);
  }
  return m;
}

}  // namespace core::tls::uclient
