// The interface list from getifaddrs(3): one AF_PACKET entry per interface
// carries its flags and hardware address, AF_INET/AF_INET6 entries its
// addresses with masks.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "core/component/iface/iface.h"

namespace core::iface {

namespace {

// Copies the address out in network byte order: 4 bytes for IPv4, 16 for IPv6. A null pointer or
// another family gives an empty vector, which the caller below takes as "no mask given".
std::vector<uint8_t> SockaddrBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

}  // namespace

Result<std::vector<RawInterface>> ListSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::FromCode(std::error_code(errno, std::system_category()));
  std::vector<RawInterface> out;
  std::map<std::string, size_t> pos;
  // getifaddrs repeats an interface for each of its addresses, so the first entry of a name
  // appends a record and later ones find it again. pos holds indexes, not pointers, because out
  // moves its elements as it grows; for the same reason the returned reference is used only until
  // the next call.
  auto entry = [&](const ifaddrs* ia) -> RawInterface& {
    auto [it, fresh] = pos.try_emplace(ia->ifa_name, out.size());
    if (fresh) {
      RawInterface r;
      r.name = ia->ifa_name;
      r.index = static_cast<int>(if_nametoindex(ia->ifa_name));
      const unsigned flags = ia->ifa_flags;
      r.multicast = (flags & IFF_MULTICAST) != 0;
      r.running = (flags & IFF_RUNNING) != 0;
      r.point_to_point = (flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(r));
    }
    return out[it->second];
  };
  for (const ifaddrs* ia = list; ia != nullptr; ia = ia->ifa_next) {
    RawInterface& r = entry(ia);
    const sockaddr* sa = ia->ifa_addr;
    // The record already exists by now, so an interface without an address is still listed.
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      r.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
      RawAddr a;
      a.ip = SockaddrBytes(sa);
      a.mask = SockaddrBytes(ia->ifa_netmask);
      // An address without a netmask counts as a single host: four 0xff bytes for IPv4, which is
      // /32.
      if (a.mask.empty()) a.mask.assign(a.ip.size(), 0xff);
      r.addrs.push_back(std::move(a));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace core::iface
