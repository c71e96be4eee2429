// A blocking rtnetlink request socket over libmnl, shared by the adapter
// and the default-interface look-ups. Not thread-safe: one per user.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"

struct mnl_socket;

namespace core::tun::detail {

// The kernel's refusal as an error; EPERM names the missing capability.
Error ErrnoError(std::string_view what, int err);

class Rtnl {
 public:
  Rtnl() = default;
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  Error Open(unsigned groups = 0);
  int Fd() const;

  // A message buffer for one request (type, flags; NLM_F_REQUEST is added).
  nlmsghdr* Begin(uint16_t type, uint16_t flags);
  // Sends the request and waits for its acknowledgement.
  Error Request(std::string_view what);
  // Sends a dump request and calls each for every answer.
  Error Dump(std::string_view what, const std::function<void(const nlmsghdr*)>& each);

 private:
  Error Exchange(std::string_view what, const std::function<void(const nlmsghdr*)>& each);

  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
  std::vector<char> buf_;
};

// Calls each for every attribute after the message's fixed header.
void ForEachAttr(const nlmsghdr* m, size_t header, const std::function<void(const nlattr*)>& each);

// Adds an IP address attribute of the address's own size.
void PutAddr(nlmsghdr* nlh, uint16_t type, const IPAddr& addr);

// The main-table route that is the best match for address: its output
// interface index (0 when none). Needs an open Rtnl.
Result<int> BestMainRoute(Rtnl& rtnl, const IPAddr& address);

}  // namespace core::tun::detail
