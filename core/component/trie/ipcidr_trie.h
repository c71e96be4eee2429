// IpCidrTrie: a set of IPv4 and IPv6 prefixes that answers whether an address
// lies inside any of them.
//
// One tree per family: IPv4 is walked octet by octet, IPv6 by 16-bit groups,
// so a lookup costs at most 4 or 8 hash lookups and stops at the first marked
// node. A prefix whose length is not a whole number of units is stored as the
// whole-unit prefixes it covers (an IPv4 /20 as sixteen /24s, an IPv6 /33 as
// 32,768 /48s): memory traded for lookup speed.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) given to IsContain as an
// IPv6 address is looked up among the IPv6 prefixes; IsContainForString looks
// it up among the IPv4 prefixes.
//
// Threading: filled by one thread, then read by any number at once.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/common/error.h"
#include "core/common/netip.h"

namespace core::trie {

class IpCidrNode {
 public:
  explicit IpCidrNode(uint32_t max_value) : maxValue(max_value) {}
  ~IpCidrNode() { cleanChild(); }
  IpCidrNode(const IpCidrNode&) = delete;
  IpCidrNode& operator=(const IpCidrNode&) = delete;

  // The child for value; nullptr when there is none or value exceeds maxValue.
  IpCidrNode* getChild(uint32_t value) const;
  bool hasChild(uint32_t value) const { return getChild(value) != nullptr; }
  // The child for value, added unmarked with this node's maxValue when
  // missing; refused with "the value don't over max value" when value
  // exceeds maxValue.
  Result<IpCidrNode*> addChild(uint32_t value);
  // Releases everything below this node (consulted no more once it is marked).
  void cleanChild();

  bool Mark = false;
  // Children by unit value. Owned, except that every marked child without
  // children is one shared immutable leaf per family: a split prefix makes
  // thousands of them, and nothing is ever added below a marked node.
  boost::unordered_flat_map<uint32_t, IpCidrNode*> child;
  uint32_t maxValue;
};

// A new node: unmarked, no children.
std::unique_ptr<IpCidrNode> NewIpCidrNode(uint32_t maxValue);

class IpCidrTrie {
 public:
  // An empty trie (as NewIpCidrTrie gives).
  IpCidrTrie();

  // Adds a prefix; the address's host bits are ignored. An invalid prefix
  // adds nothing. A prefix of length 0 covers every address of its family.
  // Returns no error.
  Error AddIpCidr(const IPPrefix& prefix);
  // Parses CIDR notation and adds the prefix; the parse error, and nothing
  // added, for text that is not CIDR notation.
  Error AddIpCidrForString(std::string_view text);

  // Whether a stored prefix contains ip: IPv4 among the IPv4 prefixes, IPv6
  // (IPv4-mapped included) among the IPv6 ones; false for the unset address.
  bool IsContain(const IPAddr& ip) const;
  // Parses an address and tests it; IPv4 and IPv4-mapped IPv6 among the IPv4
  // prefixes. False for text that is no address.
  bool IsContainForString(std::string_view text) const;

 private:
  std::unique_ptr<IpCidrNode> ipv4Trie;
  std::unique_ptr<IpCidrNode> ipv6Trie;
};

inline IpCidrTrie NewIpCidrTrie() { return IpCidrTrie(); }

}  // namespace core::trie
