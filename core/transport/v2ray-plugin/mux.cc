#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log/log.h"
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

namespace core::transport::v2ray_plugin {

const Error ErrInvalidMetalen = Error::New("invalid metalen");

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
// How long the closing frame may take before the connection is closed anyway.
constexpr auto kMuxCloseTimeout = 5s;

}  // namespace

std::vector<uint8_t> OpeningFrame(const MuxTarget& target) {
  // Metadata: session ID, status, option, network, port, address type, IPv4.
  constexpr size_t kMeta = 2 + 1 + 1 + 1 + 2 + 1 + 4;
  return {0,
          kMeta,
          static_cast<uint8_t>(target.ID >> 8),
          static_cast<uint8_t>(target.ID),
          kStatusNew,
          0,
          static_cast<uint8_t>(target.Network == "udp" ? 2 : 1),
          static_cast<uint8_t>(target.Port >> 8),
          static_cast<uint8_t>(target.Port),
          1,
          target.Host[0],
          target.Host[1],
          target.Host[2],
          target.Host[3]};
}

Mux::Mux(net::ConnPtr conn, const MuxTarget& target)
    : net::WrapperConn(std::move(conn)), id_(target.ID), otb_(OpeningFrame(target)) {}

std::shared_ptr<Mux> NewMux(net::ConnPtr conn, const MuxTarget& target) {
  return std::make_shared<Mux>(std::move(conn), target);
}

Task<IoResult> Mux::Write(std::span<const uint8_t> b) {
  if (closed_.load()) co_return IoResult{0, ErrClosed};
  writing_ = true;
  if (!otb_.empty()) {
    IoResult w = co_await up_->Write(otb_);
    if (w.err) {
      writing_ = false;
      co_return IoResult{0, w.err};  // the opening frame stays pending
    }
    otb_.clear();
  }
  // The 16-bit length holds at most kMaxFrameData: a longer write goes as
  // several frames. An empty write still sends one (empty) frame.
  size_t done = 0;
  do {
    const size_t n = std::min(kMaxFrameData, b.size() - done);
    const size_t room = up_->FrontHeadroom();
    pool::Buffer f = pool::Buffer::New(room + 8 + n, room);
    const uint8_t head[8] = {0,    4, static_cast<uint8_t>(id_ >> 8), static_cast<uint8_t>(id_), kStatusKeep,
                             kOptionData, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    (void)f.Write(head);  // sized for it
    (void)f.Write(b.subspan(done, n));
    Error err = co_await up_->WriteBuffer(std::move(f));
    if (err) {
      writing_ = false;
      co_return IoResult{done, err};
    }
    done += n;
  } while (done < b.size());
  writing_ = false;
  co_return IoResult{done, {}};
}

Task<IoResult> Mux::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return IoResult{};
  if (closed_.load()) co_return IoResult{0, ErrClosed};
  // Each step keeps what it has read in the layer's state, so a read cut
  // by a deadline resumes where it stopped.
  for (;;) {
    switch (step_) {
      case ReadStep::kMetaLen: {
        Error err = co_await len_.Fill(*up_, 2);
        if (err) co_return IoResult{0, err};
        meta_len_ = size_t{len_buf_[0]} << 8 | len_buf_[1];
        len_.Clear();
        // The session ID, status and option are the least a frame has.
        if (meta_len_ > kMaxMetadata || meta_len_ < 4) co_return IoResult{0, ErrInvalidMetalen};
        step_ = ReadStep::kMeta;
        break;
      }
      case ReadStep::kMeta: {
        Error err = co_await meta_.Fill(*up_, meta_len_);
        if (err) co_return IoResult{0, err.Is(ErrEOF) ? ErrUnexpectedEOF : err};
        const uint8_t status = meta_buf_[2], option = meta_buf_[3];
        meta_.Clear();
        // Only New, Keep and End frames carry the stream's data; the data of
        // anything else is read past so the next frame is found.
        deliver_ = status == kStatusNew || status == kStatusKeep || status == kStatusEnd;
        step_ = (option & kOptionData) ? ReadStep::kDataLen : ReadStep::kMetaLen;
        break;
      }
      case ReadStep::kDataLen: {
        Error err = co_await len_.Fill(*up_, 2);
        if (err) co_return IoResult{0, err.Is(ErrEOF) ? ErrUnexpectedEOF : err};
        remain_ = size_t{len_buf_[0]} << 8 | len_buf_[1];
        len_.Clear();
        step_ = remain_ == 0 ? ReadStep::kMetaLen : deliver_ ? ReadStep::kData : ReadStep::kSkip;
        break;
      }
      case ReadStep::kData:
      case ReadStep::kSkip: {
        const bool skipping = step_ == ReadStep::kSkip;
        IoResult r = co_await up_->Read(b.first(std::min(b.size(), remain_)));
        remain_ -= r.n;
        if (remain_ == 0) step_ = ReadStep::kMetaLen;
        if (r.err.Is(ErrEOF) && remain_ > 0) r.err = ErrUnexpectedEOF;
        if (!skipping) co_return r;
        if (r.err) co_return IoResult{0, r.err};
        break;  // skipped bytes: on to the next frame
      }
    }
  }
}

Error Mux::Close() {
  if (closed_.exchange(true)) return {};
  // The closing frame needs a write, which Close cannot wait for: a task of
  // its own sends it and then closes the connection underneath, whether the
  // frame went out or not.
  auto self = shared_from_this();
  SpawnFn(GetExecutor(), [self]() -> Task<void> {
    Error werr;
    if (!self->writing_) {  // else a write is under way: no frame may go between its frames
      (void)self->up_->SetWriteDeadline(std::chrono::steady_clock::now() + kMuxCloseTimeout);
      const uint8_t end[6] = {0, 4, static_cast<uint8_t>(self->id_ >> 8), static_cast<uint8_t>(self->id_), kStatusEnd,
                              0};
      IoResult w = co_await self->up_->Write(end);
      werr = w.err;
    }
    Error cerr = self->up_->Close();
    if (werr || cerr) {
      log::Debugln("[Mux] failed to close connection: {}", (werr ? werr : cerr).Message());
    }
  });
  return {};
}

}  // namespace core::transport::v2ray_plugin
