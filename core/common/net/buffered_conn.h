// BufferedConn: a stream connection with a 4096-byte read buffer, so that a
// listener can look at the first bytes (Peek) before choosing a protocol and
// hand the connection on with those bytes still unread.
//
// Reads go through the buffer; writes, addresses, deadlines and Close go
// straight to the upstream. One reader at a time; a write may run beside it.
// A read interrupted by a deadline or cancellation keeps what it already
// buffered. ReadCached hands the buffered bytes over once and drops the
// buffer (an empty one too, so that a relayed connection keeps no pooled
// memory): after that only Read and ReadBuffer (which then read the
// upstream) and the write side may be used.
#pragma once

#include <memory>

#include "core/common/net/wrapper.h"

namespace core::net {

inline constexpr size_t kBufferedConnSize = 4096;

// "bufio: buffer full": Peek asked for more than the buffer holds.
extern const Error ErrBufferFull;
// "bufio: invalid use of UnreadByte".
extern const Error ErrInvalidUnreadByte;

class BufferedConn final : public WrapperConn {
 public:
  struct PeekResult {
    std::span<const uint8_t> bytes;  // valid until the next read operation
    Error err;
  };

  // Marks the connection peeked and returns the next n bytes without
  // consuming them, reading until that many are buffered or a read fails
  // (then what is buffered comes with the error). n > 4096 fills the buffer
  // and fails with ErrBufferFull.
  Task<PeekResult> Peek(size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  // Consumes n bytes, reading more when fewer are buffered.
  Task<IoResult> Discard(size_t n);
  Task<Result<uint8_t>> ReadByte();
  Error UnreadByte();
  size_t Buffered() const { return buf_.Len(); }

  // Served from buffered bytes first (without reading further); with nothing
  // buffered and p of 4096 bytes or more the read goes straight upstream.
  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<Error> ReadBuffer(pool::Buffer& b) override;
  pool::Buffer ReadCached() override;
  Task<Error> WaitReadable() override;

  bool ReaderReplaceable() const override { return !has_reader_ || buf_.IsEmpty(); }
  bool WriterReplaceable() const override { return true; }

  struct Private {};
  BufferedConn(Private, ConnPtr up);

 private:
  // One upstream read into the buffer's free room (compacting first).
  Task<void> Fill();
  Error TakeErr();

  pool::Buffer buf_;
  bool has_reader_ = true;
  bool peeked_ = false;
  int last_byte_ = -1;  // for UnreadByte; -1 after anything but a read
  Error err_;           // a read error not yet reported
};

// conn itself when it already is a BufferedConn (its buffered bytes and
// peeked flag stay), else a new BufferedConn over conn.
std::shared_ptr<BufferedConn> NewBufferedConn(ConnPtr conn);

}  // namespace core::net
