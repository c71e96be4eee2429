// Padding of the first frames of a multiplexed connection, both directions:
// with padding on, the first 16 writes and the first 16 reads of the
// connection (after the session preamble) are each framed as
//     length(2, big-endian) padding-length(2, big-endian) data(length) padding
// with 256 to 767 padding bytes; after that the bytes pass unchanged.
// A write longer than 65535 bytes goes as several frames.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"

namespace core::transport::mux {

inline constexpr int kPaddedFrames = 16;

class PaddingConn final : public net::WrapperConn {
 public:
  explicit PaddingConn(net::ConnPtr up) : WrapperConnOf(std::move(up)) {}

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;

  bool ReaderReplaceable() const override { return read_frames_ >= kPaddedFrames && data_left_ == 0 && pad_left_ == 0; }
  bool WriterReplaceable() const override { return write_frames_ >= kPaddedFrames; }
  bool ReaderPossiblyReplaceable() const override { return !ReaderReplaceable(); }
  bool WriterPossiblyReplaceable() const override { return !WriterReplaceable(); }

 private:
  int read_frames_ = 0;
  int write_frames_ = 0;
  size_t data_left_ = 0;  // data bytes of the current read frame not yet delivered
  size_t pad_left_ = 0;   // its padding not yet skipped
  std::array<uint8_t, 4> head_buf_{};
  net::FullReader head_{head_buf_};
  std::vector<uint8_t> out_;
};

}  // namespace core::transport::mux
