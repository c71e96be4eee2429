// The member definitions of the forwarding wrapper bases. Included only by
// the files that instantiate a pair of interfaces explicitly; everyone else
// sees the declarations in wrapper.h.
#pragma once

#include "core/common/net/wrapper.h"

namespace core::net {

template <class I, class U>
Task<IoResult> WrapperConnOf<I, U>::Read(std::span<uint8_t> p) {
  // Hands back the upstream's own task instead of awaiting it, so no coroutine frame is added here
  // and a short count or an error reaches the caller unchanged.
  return up_->Read(p);
}
template <class I, class U>
Task<IoResult> WrapperConnOf<I, U>::Write(std::span<const uint8_t> p) {
  return up_->Write(p);
}
template <class I, class U>
Error WrapperConnOf<I, U>::Close() {
  return up_->Close();
}
template <class I, class U>
bool WrapperConnOf<I, U>::SupportsCloseWrite() const {
  return up_->SupportsCloseWrite();
}
template <class I, class U>
Error WrapperConnOf<I, U>::CloseWrite() {
  // SupportsCloseWrite and Close are called on this, so a layer's overrides take part; closing up_
  // directly would skip the teardown a layer puts in its own Close.
  return this->SupportsCloseWrite() ? up_->CloseWrite() : this->Close();
}
template <class I, class U>
Error WrapperConnOf<I, U>::SetReadDeadline(Deadline t) {
  return up_->SetReadDeadline(t);
}
template <class I, class U>
Error WrapperConnOf<I, U>::SetWriteDeadline(Deadline t) {
  return up_->SetWriteDeadline(t);
}
template <class I, class U>
Addr WrapperConnOf<I, U>::LocalAddr() const {
  return up_->LocalAddr();
}
template <class I, class U>
Addr WrapperConnOf<I, U>::RemoteAddr() const {
  return up_->RemoteAddr();
}
template <class I, class U>
Executor WrapperConnOf<I, U>::GetExecutor() const {
  return up_->GetExecutor();
}
template <class I, class U>
ConnPtr WrapperConnOf<I, U>::Upstream() const {
  return up_;
}
template <class I, class U>
std::optional<bool> WrapperConnOf<I, U>::NeedHandshake() const {
  // Speaks for the upstream alone, so a layer with a handshake of its own has to override it.
  return up_->NeedHandshake();
}
template <class I, class U>
Task<Error> WrapperConnOf<I, U>::ReadBuffer(pool::Buffer& b) {
  // The qualified Conn::ReadBuffer is a non-virtual call to the interface default. Going to up_
  // from a transforming layer would hand out bytes that never went through its Read.
  return this->ReaderReplaceable() ? up_->ReadBuffer(b) : Conn::ReadBuffer(b);
}
template <class I, class U>
Task<Error> WrapperConnOf<I, U>::WriteBuffer(pool::Buffer b) {
  // Only the chosen arm is evaluated, so b is moved once although std::move appears twice.
  return this->WriterReplaceable() ? up_->WriteBuffer(std::move(b)) : Conn::WriteBuffer(std::move(b));
}
template <class I, class U>
size_t WrapperConnOf<I, U>::FrontHeadroom() const {
  return this->WriterReplaceable() ? up_->FrontHeadroom() : 0;
}
template <class I, class U>
Task<Error> WrapperConnOf<I, U>::WaitReadable() {
  return this->ReaderReplaceable() ? up_->WaitReadable() : Conn::WaitReadable();
}
template <class I, class U>
int WrapperConnOf<I, U>::NativeHandle() const {
  // One opaque direction is enough for -1, as a single descriptor serves both: a layer that is
  // transparent only for writes gives no handle either.
  return Transparent() ? up_->NativeHandle() : -1;
}
template <class I, class U>
Task<Error> WrapperConnOf<I, U>::WaitNative(WaitKind kind) {
  // Uses the same test as NativeHandle, so a layer that reports -1 does not wait on the upstream's
  // descriptor.
  return Transparent() ? up_->WaitNative(kind) : Conn::WaitNative(kind);
}

template <class I, class U>
Task<PacketResult> WrapperPacketConnOf<I, U>::ReadFrom(std::span<uint8_t> p) {
  return up_->ReadFrom(p);
}
template <class I, class U>
Task<IoResult> WrapperPacketConnOf<I, U>::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  return up_->WriteTo(p, addr);
}
template <class I, class U>
Error WrapperPacketConnOf<I, U>::Close() {
  return up_->Close();
}
template <class I, class U>
Error WrapperPacketConnOf<I, U>::SetReadDeadline(Deadline t) {
  return up_->SetReadDeadline(t);
}
template <class I, class U>
Error WrapperPacketConnOf<I, U>::SetWriteDeadline(Deadline t) {
  return up_->SetWriteDeadline(t);
}
template <class I, class U>
Addr WrapperPacketConnOf<I, U>::LocalAddr() const {
  return up_->LocalAddr();
}
template <class I, class U>
Executor WrapperPacketConnOf<I, U>::GetExecutor() const {
  return up_->GetExecutor();
}
template <class I, class U>
PacketConnPtr WrapperPacketConnOf<I, U>::Upstream() const {
  return up_;
}
template <class I, class U>
Task<WaitReadResult> WrapperPacketConnOf<I, U>::WaitReadFrom() {
  // Tests the same flag as ReadPacket, so waiting for a datagram and fetching it take the same
  // route.
  return this->ReaderReplaceable() ? up_->WaitReadFrom() : PacketConn::WaitReadFrom();
}
template <class I, class U>
Task<Result<Addr>> WrapperPacketConnOf<I, U>::ReadPacket(pool::Buffer& b) {
  return this->ReaderReplaceable() ? up_->ReadPacket(b) : PacketConn::ReadPacket(b);
}
template <class I, class U>
Task<Error> WrapperPacketConnOf<I, U>::WritePacket(pool::Buffer b, const Addr& dest) {
  return this->WriterReplaceable() ? up_->WritePacket(std::move(b), dest) : PacketConn::WritePacket(std::move(b), dest);
}
template <class I, class U>
size_t WrapperPacketConnOf<I, U>::FrontHeadroom() const {
  return this->WriterReplaceable() ? up_->FrontHeadroom() : 0;
}
template <class I, class U>
int WrapperPacketConnOf<I, U>::NativeHandle() const {
  return this->ReaderReplaceable() && this->WriterReplaceable() ? up_->NativeHandle() : -1;
}
template <class I, class U>
size_t WrapperPacketConnOf<I, U>::TryReadBatch(std::span<PacketSlot> slots) {
  // Zero does not prove an empty queue: an opaque layer answers 0 even while the socket holds a
  // datagram, which ReadFrom then has to fetch.
  return this->ReaderReplaceable() ? up_->TryReadBatch(slots) : 0;
}
template <class I, class U>
BatchWriteResult WrapperPacketConnOf<I, U>::TryWriteBatch(const PacketBatch& batch, const Addr& to, bool offload) {
  // The value-initialised result reports nothing sent, so an opaque layer leaves the whole batch
  // for WriteTo, where its transformation applies.
  return this->WriterReplaceable() ? up_->TryWriteBatch(batch, to, offload) : BatchWriteResult{};
}
template <class I, class U>
bool WrapperPacketConnOf<I, U>::SupportsBatch() const {
  // True when either direction passes batches, so a caller must still cope with the other: a layer
  // transparent only for reads says true here, yet its TryWriteBatch sends nothing.
  return (this->ReaderReplaceable() || this->WriterReplaceable()) && up_->SupportsBatch();
}

}  // namespace core::net
