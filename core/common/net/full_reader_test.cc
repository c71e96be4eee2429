#include "core/common/net/full_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "core/testing/loopback.h"
#include "core/common/sync.h"
#include "core/common/net/wrapper.h"
#include "core/testing/bytes.h"

namespace core::net {
namespace {

using ::core::test::RunOn;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Counts the bytes its reads have handed up.
class Tap final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<IoResult> Read(std::span<uint8_t> p) override {
    IoResult r = co_await up_->Read(p);
    delivered += r.n;
    co_return r;
  }
  size_t delivered = 0;
};

// Frames: a length byte below 0xFF, or 0xFF and a two-byte length; then the
// payload. The header grows while it is read, the payload is read whole.
class FrameConn final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;

  Task<Result<std::string>> ReadFrame() {
    Error err = co_await hdr_.Fill(*up_, 1);
    if (err) co_return err;
    if (hdr_buf_[0] == 0xFF) {
      err = co_await hdr_.Fill(*up_, 3);
      if (err) co_return err;
    }
    if (!sized_) {
      body_.resize(hdr_buf_[0] == 0xFF ? size_t{hdr_buf_[1]} << 8 | hdr_buf_[2] : hdr_buf_[0]);
      body_reader_.Reset(body_);
      sized_ = true;
    }
    err = co_await body_reader_.Fill(*up_, body_.size());
    if (err) co_return err;
    hdr_.Clear();
    sized_ = false;
    co_return std::string(body_.begin(), body_.end());
  }

  // The bytes of the current frame read so far.
  std::string Held() const {
    std::string s(hdr_.Bytes().begin(), hdr_.Bytes().end());
    if (sized_) s.append(body_reader_.Bytes().begin(), body_reader_.Bytes().end());
    return s;
  }

 private:
  uint8_t hdr_buf_[3] = {};
  FullReader hdr_{hdr_buf_};
  std::vector<uint8_t> body_;
  FullReader body_reader_;
  bool sized_ = false;
};

std::string Encode(const std::vector<std::string>& frames, bool extended_last) {
  std::string wire;
  for (size_t i = 0; i < frames.size(); i++) {
    const std::string& f = frames[i];
    if (extended_last && i + 1 == frames.size()) {
      wire += '\xFF';
      wire += static_cast<char>(f.size() >> 8);
      wire += static_cast<char>(f.size() & 0xFF);
    } else {
      wire += static_cast<char>(f.size());
    }
    wire += f;
  }
  return wire;
}

using core::test::Bytes;

enum class Cut { kCancel, kDeadline, kClose };

// Waits until the layer has taken `k` bytes and is waiting for more, then
// interrupts its read (a cancellation is the return itself).
Task<void> InterruptAt(Tap* tap, FrameConn* layer, size_t k, Cut cut) {
  auto ex = co_await asio::this_coro::executor;
  while (tap->delivered < k) co_await asio::post(ex, asio::use_awaitable);
  for (int i = 0; i < 3; i++) co_await asio::post(ex, asio::use_awaitable);
  if (cut == Cut::kCancel) co_return;
  if (cut == Cut::kDeadline) {
    EXPECT_TRUE(layer->SetReadDeadline(Clock::now() - 1s).IsNil());
  }
  if (cut == Cut::kClose) {
    EXPECT_TRUE(layer->Close().IsNil());
  }
  co_await Sleep(10s);  // the read ends first
}

// A read interrupted at any byte of the stream loses and repeats nothing.
TEST(FullReader, InterruptedAtEveryByteKeepsTheFrame) {
  const std::vector<std::string> frames = {"", "abc", "a longer frame of 29 bytes..."};
  const std::string wire = Encode(frames, true);
  for (Cut cut : {Cut::kCancel, Cut::kDeadline, Cut::kClose}) {
    for (size_t k = 0; k <= wire.size(); k++) {
      SCOPED_TRACE(::testing::Message() << "cut " << static_cast<int>(cut) << " after " << k << " bytes");
      asio::io_context ctx;
      auto [a, b] = core::test::TcpPair(ctx);
      auto tap = std::make_shared<Tap>(a);
      auto layer = std::make_shared<FrameConn>(tap);
      RunOn(ctx, [](const std::string* wire, const std::vector<std::string>* frames, std::shared_ptr<Tap> tap,
                    std::shared_ptr<FrameConn> layer, ConnPtr peer, size_t k, Cut cut) -> Task<void> {
        const std::string head = wire->substr(0, k), rest = wire->substr(k);
        co_await peer->Write(Bytes(head));
        std::vector<std::string> got;
        for (;;) {
          std::variant<Result<std::string>, std::monostate> r =
              co_await (layer->ReadFrame() || InterruptAt(tap.get(), layer.get(), k, cut));
          if (r.index() == 1) break;
          Result<std::string>& f = std::get<0>(r);
          if (f.ok()) {
            got.push_back(*f);
            continue;
          }
          EXPECT_TRUE(f.error().Is(cut == Cut::kClose ? ErrClosed : ErrDeadlineExceeded)) << f.error().Message();
          break;
        }
        EXPECT_EQ(tap->delivered, k);
        // Every byte taken is in a frame handed out or in the current one.
        size_t start = 0;
        for (size_t i = 0; i < got.size() && i < frames->size(); i++) {
          EXPECT_EQ(got[i], (*frames)[i]);
          start += Encode({(*frames)[i]}, i + 1 == frames->size()).size();
        }
        EXPECT_EQ(layer->Held(), head.substr(std::min(start, head.size())));
        if (cut == Cut::kClose) co_return;
        EXPECT_TRUE(layer->SetReadDeadline(Clock::now() + 5s).IsNil());
        co_await peer->Write(Bytes(rest));
        while (got.size() < frames->size()) {
          Result<std::string> f = co_await layer->ReadFrame();
          if (!f.ok()) {
            ADD_FAILURE() << f.error().Message();
            break;
          }
          got.push_back(*f);
        }
        EXPECT_EQ(got, *frames);
        (void)layer->Close();  // teardown: the test is over
        (void)peer->Close();  // teardown: the test is over
      }(&wire, &frames, tap, layer, b, k, cut));
    }
  }
}

// Where the stream ends decides the error.
TEST(FullReader, EndOfStream) {
  struct Case {
    std::string wire;
    size_t frames;  // whole frames before the end
    Error want;
  } cases[] = {
      {"", 0, ErrEOF},
      {"\x02" "ab", 1, ErrEOF},
      {"\x03" "ab", 0, ErrUnexpectedEOF},
      {"\xFF\x00", 0, ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.size());
    asio::io_context ctx;
    auto [a, b] = core::test::TcpPair(ctx);
    auto layer = std::make_shared<FrameConn>(a);
    RunOn(ctx, [](const Case* c, std::shared_ptr<FrameConn> layer, ConnPtr peer) -> Task<void> {
      co_await peer->Write(Bytes(c->wire));
      EXPECT_TRUE(peer->CloseWrite().IsNil());  // the end of stream under test
      for (size_t i = 0; i < c->frames; i++) {
        Result<std::string> f = co_await layer->ReadFrame();
        EXPECT_TRUE(f.ok());
      }
      Result<std::string> f = co_await layer->ReadFrame();
      EXPECT_FALSE(f.ok());
      if (!f.ok()) {
        EXPECT_TRUE(f.error().Is(c->want)) << f.error().Message();
      }
      (void)layer->Close();  // teardown: the test is over
      (void)peer->Close();  // teardown: the test is over
    }(&c, layer, b));
  }
}

}  // namespace
}  // namespace core::net
