// The transparent-proxy listeners (TCP and UDP): ports that take traffic the
// system delivers with its original destination. The socket options they
// need are not available on this platform, so they never start: each
// constructor opens its socket first (so an address that cannot be bound
// reports that failure), closes it again and fails with
// "not supported on current platform". No socket stays open.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/error.h"
#include "core/constant/inbound.h"

namespace core::listener::tproxy {

// "not supported on current platform"
extern const Error ErrNotSupported;

// The TCP listener on addr: the listen error, else ErrNotSupported.
Error New(const adapter::inbound::ListenAddress& addr, constant::TCPQueue tcpIn,
          adapter::inbound::Additions additions = {});
// The UDP listener on addr: the bind error, else ErrNotSupported. The
// registry's redirect port uses it for its UDP side too.
Error NewUDP(const adapter::inbound::ListenAddress& addr, constant::UDPQueue udpIn, constant::NatTablePtr natTable,
             adapter::inbound::Additions additions = {});

}  // namespace core::listener::tproxy
