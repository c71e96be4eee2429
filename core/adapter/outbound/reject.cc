/*
 * Each call ignores its arguments, asks the running coroutine for its executor and builds an inert
 * connection around it. The two factories make the same class and differ only in the name and the
 * adapter type they hand to the base.
 */
#include "core/adapter/outbound/reject.h"

namespace core::adapter::outbound {

namespace {

// The worker of the calling coroutine, so that the empty connection lives
// where its user does.
Task<Executor> Here() { co_return co_await asio::this_coro::executor; }

}  // namespace

Task<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr, MetadataPtr, std::vector<dialer::Option>) {
  Executor ex = co_await Here();
  co_return NewConn(std::make_shared<nopConn>(ex), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(ContextPtr, MetadataPtr,
                                                                  std::vector<dialer::Option>) {
  Executor ex = co_await Here();
  co_return newPacketConn(std::make_shared<nopPacketConn>(ex), *this);
}

std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(BuiltinOption("REJECT", AdapterType::Reject)); }
std::shared_ptr<Reject> NewPass() { return std::make_shared<Reject>(BuiltinOption("PASS", AdapterType::Pass)); }

Task<IoResult> nopConn::Read(std::span<uint8_t>) { co_return IoResult{0, ErrEOF}; }
Task<IoResult> nopConn::Write(std::span<const uint8_t>) { co_return IoResult{0, ErrEOF}; }

Task<net::PacketResult> nopPacketConn::ReadFrom(std::span<uint8_t>) { co_return net::PacketResult{0, {}, ErrEOF}; }

// The full length counts as sent: a 1200-byte datagram yields 1200 and no error, whereas
// nopConn::Write yields 0 and ErrEOF.
Task<IoResult> nopPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  co_return IoResult{p.size(), {}};
}

// The data and the address stay empty, so a caller must look at the error before using either.
Task<net::WaitReadResult> nopPacketConn::WaitReadFrom() { co_return net::WaitReadResult{{}, {}, ErrEOF}; }

net::Addr nopPacketConn::LocalAddr() const { return net::Addr::Udp(AddrPort(IPAddr::V4(0, 0, 0, 0), 0)); }

}  // namespace core::adapter::outbound
