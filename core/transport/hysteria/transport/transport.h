// Dials the Hysteria client's QUIC connection: resolves the server, picks
// the packet connection by the configured protocol (plain or obfuscated UDP,
// port hopping, the wechat-video disguise) and runs QUIC over it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/common/clock.h"
#include "core/common/net/dialer.h"
#include "core/component/tls/config.h"
#include "core/transport/hysteria/obfs/obfs.h"
#include "core/transport/hysteria/utils/utils.h"
#include "core/transport/quic/quic.h"

namespace core::transport::hysteria::transport {

extern const Error ErrFakeTCPUnsupported;  // "faketcp is not supported on this platform"

class ClientTransport {
 public:
  // A TCP dialer (the adapter's has an 8-second timeout); DialTCP's only.
  std::shared_ptr<net::Dialer> Dialer;
  std::chrono::milliseconds DialTimeout{8000};
  // The clock port hopping sleeps on (null: the real one).
  TimeSourcePtr Clock;

  // protocol: "" or "udp" (with serverPorts: port hopping), "wechat-video",
  // "faketcp" (refused here); anything else is refused. The QUIC transport
  // owns the packet connection: it is closed when the connection ends or
  // the dial fails.
  Task<Result<quic::ConnectionPtr>> QUICDial(std::string protocol, std::string server, std::string serverPorts,
                                             std::shared_ptr<const tls::Config> tlsConfig, quic::Config quicConfig,
                                             obfs::ObfuscatorPtr obfuscator, TimeSource::Duration hopInterval,
                                             utils::PacketDialerPtr dialer) const;

  // A TCP connection to address through Dialer.
  Task<Result<net::ConnPtr>> DialTCP(std::string address) const;
  // An unbound UDP socket on the calling coroutine's executor.
  Task<Result<net::PacketConnPtr>> ListenUDP() const;

 private:
  Task<Result<net::PacketConnPtr>> quicPacketConn(const std::string& protocol, const std::string& server,
                                                  const std::string& serverPorts, const net::Addr& resolved,
                                                  obfs::ObfuscatorPtr obfuscator, TimeSource::Duration hopInterval,
                                                  utils::PacketDialerPtr dialer) const;
};

}  // namespace core::transport::hysteria::transport
