#include "core/common/net/conn.h"

#include <sys/socket.h>

#include <cerrno>

namespace core::net {

const Error ErrNativeUnsupported = Error::New("connection has no native socket");

Task<Error> Conn::ReadBuffer(pool::Buffer& b) {
  IoResult r = co_await Read(b.FreeBytes());
  b.Extend(r.n);
  co_return r.err;
}

Task<Error> Conn::WriteBuffer(pool::Buffer b) {
  IoResult r = co_await Write(b.Bytes());
  co_return r.err;
}

Task<Error> Conn::AsyncClose() { co_return Close(); }

Task<Error> Conn::WaitNative(WaitKind) { co_return ErrNativeUnsupported; }

Task<Error> Conn::WaitReadable() {
  const int fd = NativeHandle();
  if (fd < 0) co_return Error();
  // Input (or the end, or an error) already there: no trip through the
  // reactor, which a busy reader would pay on every chunk.
  uint8_t probe;
  if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    co_return Error();
  }
  Error e = co_await WaitNative(WaitKind::kRead);
  co_return e;
}

Task<WaitReadResult> PacketConn::WaitReadFrom() {
  WaitReadResult out;
  out.buffer = pool::Buffer::New(pool::kPacketBufferSize);
  PacketResult r = co_await ReadFrom(out.buffer.FreeBytes());
  out.addr = std::move(r.addr);
  out.err = std::move(r.err);
  if (r.n == 0) {
    out.buffer.Release();  // nothing read: nothing for the caller to release
  } else {
    out.buffer.Extend(r.n);
  }
  co_return out;
}

Task<Result<Addr>> PacketConn::ReadPacket(pool::Buffer& b) {
  PacketResult r = co_await ReadFrom(b.FreeBytes());
  b.Extend(r.n);
  if (r.err) co_return r.err;
  co_return std::move(r.addr);
}

Task<Error> PacketConn::WritePacket(pool::Buffer b, const Addr& dest) {
  // dest is a reference into the caller's frame, which stays suspended here.
  IoResult r = co_await WriteTo(b.Bytes(), dest);
  co_return r.err;
}

size_t PacketConn::TryReadBatch(std::span<PacketSlot>) { return 0; }

BatchWriteResult PacketConn::TryWriteBatch(const PacketBatch&, const Addr&, bool) { return {}; }

bool NeedHandshake(const ConnPtr& conn) {
  for (ConnPtr c = conn; c; c = c->Upstream()) {
    if (auto v = c->NeedHandshake()) return *v;
  }
  return false;
}

}  // namespace core::net
