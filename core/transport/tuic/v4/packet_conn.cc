/*
 * Sends and receives the UDP packets of one association over a shared QUIC connection. WriteTo
 * turns a payload into a Packet command and moves the send to the connection's executor when
 * needed; reads decode Packet commands from the pipe in input_. Both closes race on one started
 * flag, so CloseSteps runs once and publishes its result through CloseState. Closing needs the
 * self-reference set by NewQuicStreamPacketConn, so objects have to be made there.
 */
#include "core/transport/tuic/v4/packet_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "core/common/sync.h"

namespace core::transport::tuic::v4 {

Error MessageTooLarge(uint64_t limit) {
  return Error::Wrap("%w (maximum: " + std::to_string(limit) + " bytes)", quic::ErrDatagramTooLarge);
}

// started picks the one closer, mu guards result, and done is set only after result is stored. It
// is shared so that a waiter can hold it by its own reference.
struct QuicStreamPacketConn::CloseState {
  std::atomic<bool> started{false};
  Event done;
  std::mutex mu;
  Error result;
};

// input_ is copied from o_, not from o, which has been moved from by then; o_ is declared first
// and so is initialised first.
QuicStreamPacketConn::QuicStreamPacketConn(Options o)
    : o_(std::move(o)), input_(o_.inputConn), close_(std::make_shared<CloseState>()) {}

std::shared_ptr<QuicStreamPacketConn> NewQuicStreamPacketConn(QuicStreamPacketConn::Options o) {
  auto pc = std::make_shared<QuicStreamPacketConn>(std::move(o));
  pc->weak_self_ = pc;
  return pc;
}

// Copies the pointer under the lock, so a close that clears input_ meanwhile cannot free the pipe
// during the call. After the close this does nothing and reports no error.
Error QuicStreamPacketConn::SetReadDeadline(net::Deadline t) {
  std::shared_ptr<net::BufferedConn> in;
  {
    std::lock_guard lk(input_mu_);
    in = input_;
  }
  return in ? in->SetReadDeadline(t) : Error();
}

Task<Result<Packet>> QuicStreamPacketConn::ReadOne() {
  std::shared_ptr<net::BufferedConn> in;
  {
    std::lock_guard lk(input_mu_);
    in = input_;
  }
  if (!in) co_return ErrClosed;
  Result<Packet> p = co_await v4::ReadPacket(*in);
  // Once closed_ is set, whatever error the pipe gave is reported as ErrClosed; before that it
  // passes through unchanged.
  if (!p.ok()) co_return closed_ ? ErrClosed : p.error();
  co_return p;
}

Task<net::PacketResult> QuicStreamPacketConn::ReadFrom(std::span<uint8_t> b) {
  Result<Packet> p = co_await ReadOne();
  if (!p.ok()) co_return net::PacketResult{0, {}, p.error()};
  size_t n = std::min(b.size(), p->DATA.size());  // the rest is lost, as with a short UDP read
  // Skipped for an empty payload or an empty b, whose null pointers memcpy may not be given.
  if (n) std::memcpy(b.data(), p->DATA.data(), n);
  co_return net::PacketResult{n, p->ADDR.UDPAddr(), {}};
}

Task<net::WaitReadResult> QuicStreamPacketConn::WaitReadFrom() {
  Result<Packet> p = co_await ReadOne();
  if (!p.ok()) co_return net::WaitReadResult{{}, {}, p.error()};
  pool::Buffer b = pool::Buffer::Of(p->DATA);
  co_return net::WaitReadResult{std::move(b), p->ADDR.UDPAddr(), {}};
}

// The cast of the size to 16 bits loses nothing because WriteTo has already refused payloads over
// kMaxUdpPayload.
Task<Error> QuicStreamPacketConn::Send(std::span<const uint8_t> p, const Address& addr) {
  Packet pkt = NewPacket(o_.connId, static_cast<uint16_t>(p.size()), addr, std::vector<uint8_t>(p.begin(), p.end()));
  pool::Buffer b = Encode(pkt);
  if (o_.udpRelayMode == UdpRelayMode::QUIC) {
    // Waits for the peer's stream credit instead of failing at its limit:
    // a burst of packets is back-pressure, not a broken connection.
    ContextPtr bg = Context::Background();
    auto s = co_await o_.quicConn->OpenUniStreamSync(bg);
    if (!s.ok()) co_return s.error();
    quic::StreamPtr stream = *s;
    IoResult w = co_await stream->Write(b.Bytes());
    Error cerr = stream->CloseWrite();  // also after a failed write
    co_return w.err ? w.err : cerr;
  }
  co_return o_.quicConn->SendDatagram(b.Bytes());
}

Task<IoResult> QuicStreamPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  // The limit counts the payload alone: at 1500, a 1500-byte payload to an IPv4 address passes and
  // becomes a command of 1500 + 8 + 7 = 1515 bytes.
  if (o_.udpRelayMode == UdpRelayMode::NATIVE && static_cast<int64_t>(p.size()) > o_.maxUdpRelayPacketSize) {
    co_return IoResult{0, MessageTooLarge(static_cast<uint64_t>(std::max<int64_t>(0, o_.maxUdpRelayPacketSize)))};
  }
  if (p.size() > kMaxUdpPayload) co_return IoResult{0, MessageTooLarge(kMaxUdpPayload)};
  if (closed_) co_return IoResult{0, ErrClosed};
  if (o_.writeClosed && o_.writeClosed->load()) {
    (void)Close();  // the client dissociated: this reply path is done
    co_return IoResult{0, ErrClosed};
  }
  Result<Address> a = NewAddressNetAddr(addr);
  Error err;
  if (!a.ok()) {
    err = a.error();
  } else {
    const Executor ex = o_.quicConn->GetExecutor();
    const auto* io = ex.target<asio::io_context::executor_type>();
    // An executor that is not an io_context's, or one already running on this thread, needs no
    // hop.
    if (!io || io->running_in_this_thread()) {
      err = co_await Send(p, *a);
    } else {
      // The QUIC connection is driven on its own executor.
      Task<Error> send = Send(p, *a);
      // p and *a are passed by reference; they stay valid because this frame is suspended until
      // the send ends.
      err = co_await asio::co_spawn(ex, std::move(send), asio::use_awaitable);
    }
  }
  // Called after success too, with an empty error, and also when the address could not be
  // converted.
  if (o_.deferQuicConnFn) o_.deferQuicConnFn(err);
  if (err) co_return IoResult{0, err};
  co_return IoResult{p.size(), {}};
}

// Holds self by value so the object outlives its last outside owner until the steps end. Without a
// pipe, as on the server side, no Dissociate is sent, but the callbacks still run.
Task<Error> QuicStreamPacketConn::CloseSteps(std::shared_ptr<QuicStreamPacketConn> self) {
  std::shared_ptr<net::BufferedConn> in;
  {
    std::lock_guard lk(self->input_mu_);
    in = std::move(self->input_);
  }
  Error err;
  if (in) {
    (void)in->Close();  // the pipe end: its reader fails from now on
    pool::Buffer b = Encode(NewDissociate(self->o_.connId));
    ContextPtr bg = Context::Background();
    auto s = co_await self->o_.quicConn->OpenUniStreamSync(bg);
    if (!s.ok()) {
      err = s.error();
    } else {
      quic::StreamPtr stream = *s;
      IoResult w = co_await stream->Write(b.Bytes());
      Error cerr = stream->CloseWrite();
      err = w.err ? w.err : cerr;
    }
  }
  if (self->o_.deferQuicConnFn) self->o_.deferQuicConnFn(err);
  if (self->o_.closeDeferFn) self->o_.closeDeferFn();
  {
    std::lock_guard lk(self->close_->mu);
    self->close_->result = err;
  }
  // Has to follow the store of result, since a waiter reads it as soon as it wakes.
  self->close_->done.Set();
  co_return err;
}

Task<Error> QuicStreamPacketConn::AsyncClose() {
  closed_ = true;
  std::shared_ptr<CloseState> cs = close_;
  if (!cs->started.exchange(true)) {
    auto self = weak_self_.lock();
    Executor ex = o_.quicConn->GetExecutor();
    Task<Error> steps = CloseSteps(self);
    Error err = co_await asio::co_spawn(ex, std::move(steps), asio::use_awaitable);
    co_return err;
  }
  co_await cs->done.Wait();
  std::lock_guard lk(cs->mu);
  co_return cs->result;
}

// Cannot wait, so the first call starts the steps and returns no error; a later call returns their
// result only if they have finished.
Error QuicStreamPacketConn::Close() {
  closed_ = true;
  std::shared_ptr<CloseState> cs = close_;
  if (cs->started.exchange(true)) {
    if (!cs->done.IsSet()) return Error();
    std::lock_guard lk(cs->mu);
    return cs->result;
  }
  auto self = weak_self_.lock();
  if (!self) return Error();
  // Closing the pipe end first wakes a reader at once.
  {
    std::lock_guard lk(input_mu_);
    // input_ is closed but left set, because CloseSteps sends the Dissociate only if it still
    // finds it.
    if (input_) (void)input_->Close();
  }
  SpawnFn(o_.quicConn->GetExecutor(), [self]() -> Task<void> { (void)co_await CloseSteps(self); });
  return Error();
}

}  // namespace core::transport::tuic::v4
