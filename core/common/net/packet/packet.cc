/*
 * Builds two wrappers around a packet connection: one whose operations hold on to a shared owner,
 * and one whose writes queue on a mutex and then run on the wrapped connection's executor.
 * RefPacketConn's methods only hand copies of up_ and ref_ to the Held coroutines, while
 * ThreadSafePacketConn's writes are coroutines that keep their turn until the wrapped write has
 * ended.
 */
#include "core/common/net/packet/packet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::net::packet {

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr conn) { return conn; }

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr conn, [[maybe_unused]] std::shared_ptr<void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(conn)), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr conn) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(conn)));
}

// --- RefPacketConn ---
// Each operation's frame holds its own references to the connection and the
// owner (coroutine parameters live in the frame until it ends), so neither
// goes away while the operation runs.

namespace {

Task<PacketResult> HeldReadFrom(PacketConnPtr pc, [[maybe_unused]] std::shared_ptr<void> ref, std::span<uint8_t> p) {
  co_return co_await pc->ReadFrom(p);
}
// Only pc and ref are held by the frame. The bytes behind p and the address are still the caller's
// and must stay valid until the write ends.
Task<IoResult> HeldWriteTo(PacketConnPtr pc, [[maybe_unused]] std::shared_ptr<void> ref, std::span<const uint8_t> p,
                           const Addr& addr) {
  co_return co_await pc->WriteTo(p, addr);
}
Task<WaitReadResult> HeldWaitReadFrom(PacketConnPtr pc, [[maybe_unused]] std::shared_ptr<void> ref) {
  co_return co_await pc->WaitReadFrom();
}
// The buffer comes by address so that the caller's own object is filled; it must outlive the task.
Task<Result<Addr>> HeldReadPacket(PacketConnPtr pc, [[maybe_unused]] std::shared_ptr<void> ref, pool::Buffer* b) {
  co_return co_await pc->ReadPacket(*b);
}
Task<Error> HeldWritePacket(PacketConnPtr pc, [[maybe_unused]] std::shared_ptr<void> ref, pool::Buffer b, const Addr& dest) {
  co_return co_await pc->WritePacket(std::move(b), dest);
}

}  // namespace

// Not a coroutine: up_ and ref_ are copied during the call itself, so the returned task does not
// need this wrapper any more.
Task<PacketResult> RefPacketConn::ReadFrom(std::span<uint8_t> p) { return HeldReadFrom(up_, ref_, p); }
Task<IoResult> RefPacketConn::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  return HeldWriteTo(up_, ref_, p, addr);
}
Task<WaitReadResult> RefPacketConn::WaitReadFrom() { return HeldWaitReadFrom(up_, ref_); }
Task<Result<Addr>> RefPacketConn::ReadPacket(pool::Buffer& b) { return HeldReadPacket(up_, ref_, &b); }
Task<Error> RefPacketConn::WritePacket(pool::Buffer b, const Addr& dest) {
  return HeldWritePacket(up_, ref_, std::move(b), dest);
}

// --- ThreadSafePacketConn ---

namespace {

const Error& ErrAborted() {
  static const Error e = Error::FromCode(boost::system::error_code(asio::error::operation_aborted));
  return e;
}

// Runs op on the connection's executor: inline when the caller already is
// there, else as a task of its own that the caller awaits.
template <class T>
Task<T> OnConnExecutor(const Executor& conn_ex, Task<T> op) {
  Executor here = co_await asio::this_coro::executor;
  if (here == conn_ex) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(conn_ex, std::move(op), asio::use_awaitable);
}

}  // namespace

Task<IoResult> ThreadSafePacketConn::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  // The guard lives in this frame until the awaited write below has finished, so the turn also
  // covers the hop to the other executor and back.
  AsyncMutex::Guard turn = co_await access_.ScopedLock();
  if (!turn.Owns()) co_return IoResult{0, ErrAborted()};
  // The upstream task is made here, but an awaitable's body starts only when it is awaited, which
  // OnConnExecutor does on the connection's executor.
  co_return co_await OnConnExecutor(up_->GetExecutor(), up_->WriteTo(p, addr));
}

Task<Error> ThreadSafePacketConn::WritePacket(pool::Buffer b, const Addr& dest) {
  AsyncMutex::Guard turn = co_await access_.ScopedLock();
  if (!turn.Owns()) co_return ErrAborted();
  co_return co_await OnConnExecutor(up_->GetExecutor(), up_->WritePacket(std::move(b), dest));
}

}  // namespace core::net::packet
