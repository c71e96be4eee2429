// The older Shadowsocks server: every method of the core's own ciphers
// (PickCipher: the AEAD and the stream methods, "dummy"), on any number of
// addresses, TCP and, when asked, UDP. Connections and datagrams go to the
// tunnel as inbound type ShadowSocks without any additions.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/acceptor.h"
#include "core/common/net/conn.h"
#include "core/common/socks5_addr.h"
#include "core/common/task_group.h"
#include "core/constant/inbound.h"
#include "core/listener/config/config.h"
#include "core/transport/shadowsocks/core/cipher.h"

namespace core::listener::shadowsocks {

// The target and payload of a decrypted datagram: the SOCKS-form address
// (type 1: 7 bytes, type 3: 4 + the name's length, type 4: 19), then the
// payload. nullopt when the datagram is to be dropped: empty, another
// address type, shorter than its address.
struct Datagram {
  transport::socks5::Addr target;
  std::span<const uint8_t> payload;
};
std::optional<Datagram> ParseDatagram(std::span<const uint8_t> b);

// One accepted connection: wrapped by the cipher's stream form, its target
// read, then queued on tcpIn (waiting while the queue is full). Any failure
// closes it. Holds nothing of the listener: it may outlive it.
Task<void> HandleConn(net::ConnPtr conn, transport::shadowsocks::CipherPtr cipher, constant::TCPQueue tcpIn);

// One UDP socket of the listener, behind the cipher's datagram form.
struct UDPListener {
  net::PacketConnPtr packetConn;
  std::atomic<bool> closed{false};
};

class Listener final : public constant::MultiAddrListener {
 public:
  // PickCipher with the method and password (no key): "cipher not supported"
  // for a method it does not know. Then per comma-separated address of
  // Listen: the UDP socket when Udp is set, then the TCP listener. A socket
  // that cannot be opened fails New and closes the ones opened before.
  static Result<std::unique_ptr<Listener>> New(config::ShadowsocksServer config, constant::TCPQueue tcpIn,
                                               constant::UDPQueue udpIn);

  std::vector<net::Addr> AddrList() const override;
  Task<Error> Close() override;
  std::string Config() const override { return config_.String(); }

  struct Private {};
  Listener(Private, config::ShadowsocksServer config, transport::shadowsocks::CipherPtr cipher,
           constant::TCPQueue tcpIn, constant::UDPQueue udpIn);

 private:
  Task<void> ReadLoop(std::shared_ptr<UDPListener> u);

  std::atomic<bool> closed_{false};
  config::ShadowsocksServer config_;
  std::vector<std::unique_ptr<net::Acceptor>> listeners_;
  std::vector<std::shared_ptr<UDPListener>> udpListeners_;
  transport::shadowsocks::CipherPtr pickCipher_;
  constant::TCPQueue tcpIn_;
  constant::UDPQueue udpIn_;
  TaskGroup tasks_{"shadowsocks udp"};
};

}  // namespace core::listener::shadowsocks
