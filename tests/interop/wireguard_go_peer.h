// wireguard-go as a test peer: started with -f in namespace B of a
// TwoNamespaces topology the caller's child process makes, configured with
// wg, with a UDP echo and a TCP echo behind its tunnel address.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/netns.h"
#include "core/testing/peer.h"
#include "core/transport/wireguard/crypto.h"

namespace core::transport::wireguard {

using namespace std::chrono_literals;

inline std::string Base64(const Key& k) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  for (; i + 2 < k.size(); i += 3) {
    const uint32_t v = uint32_t(k[i]) << 16 | uint32_t(k[i + 1]) << 8 | k[i + 2];
    for (int j = 3; j >= 0; --j) s += t[(v >> (6 * j)) & 63];
  }
  const uint32_t v = uint32_t(k[i]) << 16 | uint32_t(k[i + 1]) << 8;  // 32 = 30 + 2
  s += t[(v >> 18) & 63];
  s += t[(v >> 12) & 63];
  s += t[(v >> 6) & 63];
  s += '=';
  return s;
}

inline std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A TCP echo on port 7000 of `addr` (an IPv4 or IPv6 address) in the named
// network namespace (empty: the caller's own) that prints "listening" once
// it accepts. One thread per connection sends
// back what it read before reading on, so it never holds more than one
// read: a relay through a pipe of its own (socat's PIPE) blocks for good on
// its own full pipe once the way back is slower than the way in.
inline std::vector<std::string> TcpEchoCommand(const std::string& netns, const std::string& addr) {
  const bool v6 = addr.find(':') != std::string::npos;
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.insert(argv.end(), {"python3", "-c",
          std::string("import socket, threading\n") +
              "s = socket.socket(socket.AF_INET6 if " + (v6 ? "True" : "False") +
              " else socket.AF_INET, socket.SOCK_STREAM)\n"
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('" + addr + "', 7000))\n"
              "s.listen(64)\n"
              "print('listening', flush=True)\n"
              "def serve(c):\n"
              "    with c:\n"
              "        while True:\n"
              "            d = c.recv(65536)\n"
              "            if not d:\n"
              "                break\n"
              "            c.sendall(d)\n"
              "while True:\n"
              "    c, _ = s.accept()\n"
              "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n"});
  return argv;
}

// wireguard-go in namespace B: tunnel address 10.9.0.2/24, listening on
// 10.200.0.2:51820, our peer allowed 10.9.0.1/32, and a UDP echo on
// 10.9.0.2:7777 and a TCP echo on 10.9.0.2:7000 behind it.
struct WgGoPeer {
  std::unique_ptr<test::TwoNamespaces> topo;
  std::string ifname;
  test::TempDir dir;
  Key peer_private = NewPrivateKey(), our_private = NewPrivateKey(), psk = NewPrivateKey();
  std::string peer_line, psk_file;
  std::unique_ptr<test::Peer> wggo, echo, tcp_echo;

  // False (with a failure recorded) when a step failed; exits with
  // kChildRefused when the namespaces were refused.
  bool Start() {
    std::string why;
    topo = test::TwoNamespaces::Make(&why);
    if (!topo) {
      std::fprintf(stderr, "namespace set-up refused: %s\n", why.c_str());
      std::exit(test::kChildRefused);
    }
    // The control socket is named after the interface: unique per run.
    ifname = "wgq" + std::to_string(getpid() % 1000000);
    const std::string peer_key_file = dir.Write("peer.key", Base64(peer_private) + "\n");
    psk_file = dir.Write("psk", Base64(psk) + "\n");
    wggo = std::make_unique<test::Peer>(
        std::vector<std::string>{"ip", "netns", "exec", topo->B(), "wireguard-go", "-f", ifname}, dir.Path());
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = test::RunCommand(topo->InB("wg show " + ifname + " >/dev/null 2>&1")).exit_code == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up) << wggo->Output();
    peer_line = " peer " + Base64(PublicKey(our_private)) + " allowed-ips 10.9.0.1/32";
    const std::string set = "wg set " + ifname + " listen-port 51820 private-key " + peer_key_file + peer_line;
    if (!up || std::system(topo->InB(set).c_str()) != 0 ||
        std::system(topo->InB("ip addr add 10.9.0.2/24 dev " + ifname).c_str()) != 0 ||
        std::system(topo->InB("ip link set " + ifname + " up").c_str()) != 0) {
      ADD_FAILURE() << "wireguard-go set-up failed";
      return false;
    }
    echo = std::make_unique<test::Peer>(
        std::vector<std::string>{"ip", "netns", "exec", topo->B(), "python3", "-c",
                                 "import socket\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.bind(('10.9.0.2', 7777))\n"
                                 "print('listening', flush=True)\n"
                                 "while True:\n"
                                 "    d, a = s.recvfrom(4096)\n"
                                 "    s.sendto(d, a)\n"},
        dir.Path());
    tcp_echo = std::make_unique<test::Peer>(TcpEchoCommand(topo->B(), "10.9.0.2"), dir.Path());
    for (test::Peer* p : {echo.get(), tcp_echo.get()}) {
      if (!p->WaitForLogLine("listening", 30s)) {
        ADD_FAILURE() << p->Output();
        return false;
      }
    }
    return true;
  }
};

}  // namespace core::transport::wireguard
