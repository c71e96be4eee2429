// Resumable exact reads for framed protocols.
//
// A layer that needs n bytes (a header, a length field, a whole sealed
// chunk) before it can go on reads them with a FullReader over storage the
// layer owns. Each upstream read asks for no more than is still missing, so
// the bytes after the piece stay in the upstream for whoever reads next. A
// Fill that fails part-way (deadline, cancellation, Close) keeps what it has
// read: the next Fill continues where it stopped, and no byte is lost or read
// twice. A piece may grow while it is read (Fill(1), then Fill(3) once the
// first byte says how long the header is).
#pragma once

#include <cstring>
#include <span>

#include "core/common/net/conn.h"

namespace core::net {

// "multiple Read calls return no data or error": the upstream keeps
// returning nothing.
extern const Error ErrNoProgress;

class FullReader {
 public:
  FullReader() = default;
  explicit FullReader(std::span<uint8_t> storage) : storage_(storage) {}

  // Reads until the first n bytes of the storage are filled (n at most its
  // size). ErrEOF when the stream ends before the piece's first byte,
  // ErrUnexpectedEOF when it ends inside it; any other error is the
  // upstream's, with the bytes read so far kept.
  Task<Error> Fill(Conn& up, size_t n);

  // The bytes held, in the storage.
  std::span<uint8_t> Bytes() const { return storage_.first(len_); }
  size_t Len() const { return len_; }
  // Starts the next piece in the same storage.
  void Clear() { len_ = 0; }
  // Continues the piece in other storage (at least Len() bytes), copying the
  // bytes held: for a piece read into a caller's buffer that is not coming
  // back after an interrupted Fill.
  void Move(std::span<uint8_t> storage) {
    std::memmove(storage.data(), storage_.data(), len_);
    storage_ = storage;
  }
  // Starts the next piece in other storage (a buffer sized for this frame).
  void Reset(std::span<uint8_t> storage) {
    storage_ = storage;
    len_ = 0;
  }

 private:
  std::span<uint8_t> storage_;
  size_t len_ = 0;
};

// Reads exactly p.size() bytes into p, with FullReader's ends. For one-shot
// reads whose caller gives up on any error (a handshake): a layer that
// resumes after an interruption keeps a FullReader in its own state instead.
Task<Error> ReadFull(Conn& conn, std::span<uint8_t> p);

}  // namespace core::net
