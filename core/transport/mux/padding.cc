/*
 * Adds and strips the padding around the first frames of each direction, which are counted
 * separately. Read keeps its place in the current frame between calls, while Write builds complete
 * frames in a reused buffer.
 */
#include "core/transport/mux/padding.h"

#include <algorithm>

#include "core/common/utils/fastrand.h"

namespace core::transport::mux {

Task<IoResult> PaddingConn::Read(std::span<uint8_t> p) {
  for (;;) {
    // What is left of a frame comes before the frame count is checked, since the count already
    // rises with the header: the 16th frame must be drained before bytes pass unchanged.
    if (data_left_ > 0) {
      IoResult r = co_await up_->Read(p.first(std::min(p.size(), data_left_)));
      data_left_ -= r.n;
      // The header promised more bytes, so an end here is a cut frame, not a clean close.
      if (r.err && r.err.Is(ErrEOF)) r.err = ErrUnexpectedEOF;
      co_return r;
    }
    if (pad_left_ > 0) {
      // The padding is read into the caller's buffer and dropped.
      IoResult r = co_await up_->Read(p.first(std::min(p.size(), pad_left_)));
      pad_left_ -= r.n;
      if (r.err) co_return IoResult{0, r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err};
      continue;
    }
    if (read_frames_ >= kPaddedFrames) co_return co_await up_->Read(p);
    Error err = co_await head_.Fill(*up_, 4);
    if (err) co_return IoResult{0, err};
    data_left_ = size_t{head_buf_[0]} << 8 | head_buf_[1];
    pad_left_ = size_t{head_buf_[2]} << 8 | head_buf_[3];
    head_.Clear();
    ++read_frames_;
  }
}

Task<IoResult> PaddingConn::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (write_frames_ < kPaddedFrames && done < p.size()) {
    const std::span<const uint8_t> data = p.subspan(done, std::min<size_t>(p.size() - done, 65535));
    const size_t pad = 256 + utils::FastRandN(512);
    out_.clear();
    out_.reserve(4 + data.size() + pad);
    out_.push_back(static_cast<uint8_t>(data.size() >> 8));
    out_.push_back(static_cast<uint8_t>(data.size()));
    out_.push_back(static_cast<uint8_t>(pad >> 8));
    out_.push_back(static_cast<uint8_t>(pad));
    out_.insert(out_.end(), data.begin(), data.end());
    out_.resize(out_.size() + pad, 0);
    // Counted before the write, so a failed frame uses up its place too.
    ++write_frames_;
    IoResult r = co_await up_->Write(out_);
    if (r.err) co_return IoResult{done, r.err};
    done += data.size();
  }
  // Also ends an empty write, which sends nothing and uses no frame. Otherwise the frames ran out
  // partway through p and the rest goes out plain.
  if (done == p.size()) co_return IoResult{done, {}};
  IoResult r = co_await up_->Write(p.subspan(done));
  co_return IoResult{done + r.n, r.err};
}

}  // namespace core::transport::mux
