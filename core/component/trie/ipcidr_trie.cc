#include "core/component/trie/ipcidr_trie.h"

#include <array>

namespace core::trie {
namespace {

constexpr uint32_t kMaxV4 = 255;
constexpr uint32_t kMaxV6 = 65535;

const Error ErrOverMax = Error::New("the value don't over max value");

// An address as its units: 4 octets, or 8 big-endian 16-bit groups.
struct Units {
  std::array<uint32_t, 8> v{};
  int count = 0;
};

Units ToUnits(const IPAddr& ip) {
  Units u;
  const auto& b = ip.Bytes();
  if (ip.Is4()) {
    for (int i = 0; i < 4; ++i) u.v[i] = b[i];
    u.count = 4;
  } else if (ip.Is6()) {
    for (int i = 0; i < 8; ++i) u.v[i] = (uint32_t{b[2 * i]} << 8) | b[2 * i + 1];
    u.count = 8;
  }
  return u;
}

// The shared marked leaf of a family (see IpCidrNode::child). Never written.
IpCidrNode* SharedLeaf(uint32_t maxValue) {
  static IpCidrNode* const v4 = [] {
    auto* n = new IpCidrNode(kMaxV4);
    n->Mark = true;
    return n;
  }();
  static IpCidrNode* const v6 = [] {
    auto* n = new IpCidrNode(kMaxV6);
    n->Mark = true;
    return n;
  }();
  return maxValue == kMaxV4 ? v4 : v6;
}

bool IsSharedLeaf(const IpCidrNode* n) { return n == SharedLeaf(kMaxV4) || n == SharedLeaf(kMaxV6); }

// Stores one whole-unit prefix of k units (k >= 1). A marked node on the way
// already covers it. The node reached becomes marked, and whatever lay below
// it is released, since a marked node is never walked past.
void addCidr(IpCidrNode* root, const Units& u, int k) {
  if (root->Mark) return;
  IpCidrNode* node = root;
  for (int i = 0; i < k - 1; ++i) {
    if (i > 0 && node->Mark) return;
    // Units come from an address, so they never exceed maxValue.
    auto next = node->addChild(u.v[i]);
    if (!next.ok()) return;
    node = *next;
  }
  if (k > 1 && node->Mark) return;
  IpCidrNode*& slot = node->child[u.v[k - 1]];
  if (slot != nullptr && slot->Mark) return;
  delete slot;  // an unmarked subtree of longer prefixes, now covered
  slot = SharedLeaf(node->maxValue);
}

bool search(const IpCidrNode* root, const Units& u) {
  if (root->Mark) return true;  // a stored /0
  const IpCidrNode* node = root;
  for (int i = 0; i < u.count; ++i) {
    node = node->getChild(u.v[i]);
    if (node == nullptr) return false;
    if (node->Mark) return true;
  }
  return false;
}

}  // namespace

IpCidrNode* IpCidrNode::getChild(uint32_t value) const {
  if (value > maxValue) return nullptr;
  auto it = child.find(value);
  return it == child.end() ? nullptr : it->second;
}

Result<IpCidrNode*> IpCidrNode::addChild(uint32_t value) {
  if (value > maxValue) return ErrOverMax;
  IpCidrNode*& slot = child[value];
  if (slot == nullptr) slot = NewIpCidrNode(maxValue).release();
  return slot;
}

void IpCidrNode::cleanChild() {
  for (auto& [value, c] : child) {
    if (!IsSharedLeaf(c)) delete c;
  }
  child.clear();
}

std::unique_ptr<IpCidrNode> NewIpCidrNode(uint32_t maxValue) {
  return std::make_unique<IpCidrNode>(maxValue);
}

IpCidrTrie::IpCidrTrie() : ipv4Trie(NewIpCidrNode(kMaxV4)), ipv6Trie(NewIpCidrNode(kMaxV6)) {}

Error IpCidrTrie::AddIpCidr(const IPPrefix& prefix) {
  if (!prefix.IsValid()) return Error();
  const bool v4 = prefix.Addr().Is4();
  IpCidrNode* root = v4 ? ipv4Trie.get() : ipv6Trie.get();
  const int unit = v4 ? 8 : 16;
  const int n = prefix.Bits();
  if (n == 0) {
    root->Mark = true;
    root->cleanChild();
    return Error();
  }
  Units u = ToUnits(prefix.Masked().Addr());
  const int rem = n % unit;
  if (rem == 0) {
    addCidr(root, u, n / unit);
    return Error();
  }
  // The partial unit takes every value whose first rem bits are the
  // network's: 2^(unit - rem) entries one unit longer than the prefix.
  const int part = n / unit;
  const uint32_t base = u.v[part];
  const uint32_t count = uint32_t{1} << (unit - rem);
  for (uint32_t v = 0; v < count; ++v) {
    u.v[part] = base | v;
    addCidr(root, u, part + 1);
  }
  return Error();
}

Error IpCidrTrie::AddIpCidrForString(std::string_view text) {
  auto prefix = IPPrefix::Parse(text);
  if (!prefix.ok()) return prefix.error();
  return AddIpCidr(prefix->Masked());
}

bool IpCidrTrie::IsContain(const IPAddr& ip) const {
  if (ip.Is4()) return search(ipv4Trie.get(), ToUnits(ip));
  if (ip.Is6()) return search(ipv6Trie.get(), ToUnits(ip));
  return false;
}

bool IpCidrTrie::IsContainForString(std::string_view text) const {
  IPAddr ip = IPAddr::ParseOrUnset(text);
  if (!ip.IsValid()) return false;
  if (ip.Is4In6()) ip = ip.Unmap();
  return IsContain(ip);
}

}  // namespace core::trie
