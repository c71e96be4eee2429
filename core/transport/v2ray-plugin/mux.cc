#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/common/net/full_reader.h"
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
  // Held for the whole call: the closing frame never goes between its frames.
  AsyncMutex::Guard g;
  if (write_mu_.TryLock()) {
    g = AsyncMutex::Guard(&write_mu_);
  } else {
    g = co_await write_mu_.ScopedLock();
    if (!g.Owns()) co_return IoResult{0, ErrContextCanceled};
    if (closed_.load()) co_return IoResult{0, ErrClosed};
  }
  if (!otb_.empty()) {
    IoResult w = co_await up_->Write(otb_);
    if (w.err) {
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
    if (err) co_return IoResult{done, err};
    done += n;
  } while (done < b.size());
  co_return IoResult{done, {}};
}

size_t MuxDecoder::Need() const {
  switch (state_) {
    case State::kMetaLen:
    case State::kDataLen: return 2 - held_;
    case State::kMeta: return meta_len_ - held_;
    case State::kData: return remain_;
    default: return 0;
  }
}

Error MuxDecoder::EndOfStream() const {
  return state_ == State::kMetaLen && held_ == 0 ? ErrEOF : ErrUnexpectedEOF;
}

MuxDecoder::Out MuxDecoder::Feed(std::span<const uint8_t> in) {
  const size_t take = std::min(in.size(), Need());
  if (state_ == State::kFailed) return Out{0, {}, err_};
  if (state_ == State::kData) {
    remain_ -= take;
    if (remain_ == 0) state_ = State::kMetaLen;
    return Out{take, deliver_ ? in.first(take) : std::span<const uint8_t>(), {}};
  }
  std::copy_n(in.begin(), take, buf_.begin() + static_cast<ptrdiff_t>(held_));
  held_ += take;
  if (Need() > 0) return Out{take, {}, {}};
  held_ = 0;
  switch (state_) {
    case State::kMetaLen:
      meta_len_ = size_t{buf_[0]} << 8 | buf_[1];
      // The session ID, status and option are the least a frame has.
      if (meta_len_ > kMaxMetadata || meta_len_ < 4) {
        err_ = ErrInvalidMetalen;
        state_ = State::kFailed;
        return Out{take, {}, err_};
      }
      state_ = State::kMeta;
      break;
    case State::kMeta: {
      const uint8_t status = buf_[2], option = buf_[3];
      // Only New, Keep and End frames carry the stream's data; the data of
      // anything else is read past so the next frame is found.
      deliver_ = status == kStatusNew || status == kStatusKeep || status == kStatusEnd;
      state_ = (option & kOptionData) ? State::kDataLen : State::kMetaLen;
      break;
    }
    default:  // kDataLen
      remain_ = size_t{buf_[0]} << 8 | buf_[1];
      state_ = remain_ == 0 ? State::kMetaLen : State::kData;
      break;
  }
  return Out{take, {}, {}};
}

Task<IoResult> Mux::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return IoResult{};
  if (closed_.load()) co_return IoResult{0, ErrClosed};
  // The decoder keeps what it has taken, so a read cut by a deadline resumes
  // where it stopped. No read asks for more than the frame in progress needs.
  int empty = 0;  // upstream reads in a row that brought nothing
  for (;;) {
    const size_t need = frames_.Need();
    if (need == 0) co_return IoResult{0, frames_.Feed({}).err};
    const bool data = frames_.InData(), deliver = data && frames_.Delivers();
    // Headers and skipped data land in b too: it is never empty here.
    const std::span<uint8_t> into = b.first(std::min(b.size(), need));
    IoResult r = co_await up_->Read(into);
    const MuxDecoder::Out out = frames_.Feed(into.first(r.n));
    if (out.err) co_return IoResult{0, out.err};
    if (r.err.Is(ErrEOF)) r.err = frames_.EndOfStream();
    if (deliver) co_return r;
    if (r.err) co_return IoResult{0, r.err};
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty == 100) co_return IoResult{0, net::ErrNoProgress};
  }
}

Error Mux::Close() {
  if (closed_.exchange(true)) return {};
  // The closing frame follows a write under way, which Close cannot wait
  // for: a task of its own sends it and closes the connection underneath.
  SpawnFn(GetExecutor(), [self = shared_from_this()]() -> Task<void> {
    Error err = co_await self->CloseSteps();
    if (err) log::Debugln("[Mux] failed to close connection: {}", err.Message());
  });
  return {};
}

Task<Error> Mux::AsyncClose() {
  if (closed_.exchange(true)) co_return Error();
  co_return co_await CloseSteps();
}

Task<Error> Mux::CloseSteps() {
  // Bounds both the write under way and the closing frame.
  (void)up_->SetWriteDeadline(std::chrono::steady_clock::now() + kMuxCloseTimeout);
  Error werr;
  {
    AsyncMutex::Guard g = co_await write_mu_.ScopedLock();
    if (!g.Owns()) {
      werr = ErrContextCanceled;
    } else {
      const uint8_t end[6] = {0, 4, static_cast<uint8_t>(id_ >> 8), static_cast<uint8_t>(id_), kStatusEnd, 0};
      IoResult w = co_await up_->Write(end);
      werr = w.err;
    }
  }
  // The connection underneath goes whether the frame went out or not.
  Error cerr = co_await up_->AsyncClose();
  co_return werr ? werr : cerr;
}

}  // namespace core::transport::v2ray_plugin
