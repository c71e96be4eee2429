#include <zlib.h>

#include "core/transport/ssr/obfs/obfs.h"

namespace core::transport::ssr::obfs {

namespace {

const Error& SsrWriteCanceled() {
  static const Error e = Error::New("ssr obfs: write canceled");
  return e;
}

}  // namespace

std::vector<uint8_t> RandomHead(tools::RandomSource& fast) {
  const size_t r = fast.IntN(96);
  std::vector<uint8_t> head(r + 8);
  fast.Read(std::span(head).first(r + 4));
  const uint32_t crc = 0xffffffffu - static_cast<uint32_t>(crc32(0, head.data(), static_cast<uInt>(r + 4)));
  for (int i = 0; i < 4; ++i) head[r + 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return head;
}

randomHead::randomHead(Base base, Sources sources)
    : base_(std::move(base)), sources_(WithDefaultSources(std::move(sources))) {}

net::ConnPtr randomHead::StreamConn(net::ConnPtr c) {
  return std::make_shared<randomHeadConn>(std::move(c), shared_from_this());
}

randomHeadConn::randomHeadConn(net::ConnPtr c, std::shared_ptr<const randomHead> obfs)
    : net::WrapperConn(std::move(c)), obfs_(std::move(obfs)) {}

Task<IoResult> randomHeadConn::Write(std::span<const uint8_t> b) {
  AsyncMutex::Guard guard = co_await mu_.ScopedLock();
  if (!guard.Owns()) co_return IoResult{0, SsrWriteCanceled()};
  if (rawTransSent_) co_return co_await up_->Write(b);
  buf_.insert(buf_.end(), b.begin(), b.end());
  if (!hasSentHeader_) {
    hasSentHeader_ = true;
    const std::vector<uint8_t> head = RandomHead(*obfs_->sources().fast);
    IoResult w = co_await up_->Write(head);
    co_return IoResult{b.size(), w.err};
  }
  if (!rawTransRecv_) co_return IoResult{b.size(), {}};
  // The server has answered: everything held goes out at once.
  std::vector<uint8_t> held;
  held.swap(buf_);
  rawTransSent_ = true;
  IoResult w = co_await up_->Write(held);
  co_return IoResult{b.size(), w.err};
}

Task<IoResult> randomHeadConn::Read(std::span<uint8_t> b) {
  if (rawTransRecv_) co_return co_await up_->Read(b);
  {
    // The server's first reply carries nothing for the caller; whatever it
    // brings, error included, is dropped.
    pool::Buffer got = pool::Buffer::New(kReadBufferSize);
    IoResult r = co_await up_->Read(got.FreeBytes().first(kReadBufferSize));
    (void)r;  // dropped as a whole
  }
  {
    AsyncMutex::Guard guard = co_await mu_.ScopedLock();
    if (!guard.Owns()) co_return IoResult{0, SsrWriteCanceled()};
    rawTransRecv_ = true;
  }
  // Flushes what the caller wrote (or sends the head when nothing was).
  IoResult w = co_await Write({});
  (void)w;  // its error shows on the next write or read
  co_return IoResult{};
}

}  // namespace core::transport::ssr::obfs
