#include "core/component/iface/iface.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "core/common/singledo/singledo.h"

namespace core::iface {

const Error ErrIfaceNotFound = Error::New("interface not found");
const Error ErrAddrNotFound = Error::New("addr not found");

namespace {

std::atomic<Enumerator> enumerator{nullptr};

singledo::Single<TablePtr>& Cache() {
  // Never destroyed: dials may still be looking up interfaces at exit.
  static auto* single = new singledo::Single<TablePtr>(std::chrono::seconds(20));
  return *single;
}

Result<IPPrefix> Pick(const Interface& ifc, const IPAddr& dst, bool want4) {
  const IPPrefix* candidate = nullptr;
  for (const IPPrefix& p : ifc.Addrs) {
    if (!p.IsValid() || p.Addr().Is4() != want4) continue;
    if (candidate == nullptr && !p.Addr().IsLinkLocalUnicast()) {
      candidate = &p;
      if (!dst.IsValid()) return p;
    }
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (candidate != nullptr) return *candidate;
  return ErrAddrNotFound;
}

IPPrefix MakePrefix(const RawAddr& a) {
  IPAddr ip = IPAddr::FromBytes(a.ip.data(), a.ip.size());
  if (!ip.IsValid()) return {};
  const int bits = MaskPrefixLen(a.mask);
  if (a.mask.size() == 4) ip = ip.Unmap();
  ip = ip.WithZone("");
  if (bits > ip.BitLen()) return {};
  return IPPrefix(ip, bits);
}

}  // namespace

Result<IPPrefix> Interface::PickIPv4Addr(const IPAddr& dst) const { return Pick(*this, dst, true); }
Result<IPPrefix> Interface::PickIPv6Addr(const IPAddr& dst) const { return Pick(*this, dst, false); }

int MaskPrefixLen(const std::vector<uint8_t>& mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i == mask.size()) return ones;
  // The partial byte must be ones then zeros, and every byte after it zero.
  const uint8_t b = mask[i];
  const uint8_t inv = static_cast<uint8_t>(~b);
  if ((inv & (inv + 1)) != 0) return 0;
  for (size_t j = i + 1; j < mask.size(); ++j) {
    if (mask[j] != 0) return 0;
  }
  for (uint8_t m = 0x80; m != 0 && (b & m) != 0; m >>= 1) ++ones;
  return ones;
}

Table BuildTable(const std::vector<RawInterface>& raw) {
  Table table;
  for (const RawInterface& r : raw) {
    if (r.addrs_err) continue;
    if (!r.multicast || !r.running || r.point_to_point) continue;
    auto ifc = std::make_shared<Interface>();
    ifc->Index = r.index;
    ifc->Name = r.name;
    ifc->HardwareAddr = r.hardware_addr;
    for (const RawAddr& a : r.addrs) {
      if (a.ip.size() == 16) {
        IPAddr ip = IPAddr::FromBytes(a.ip.data(), a.ip.size());
        if (ip.String().starts_with("fe80")) continue;
      } else if (a.ip.size() != 4) {
        continue;
      }
      ifc->Addrs.push_back(MakePrefix(a));
    }
    table[r.name] = std::move(ifc);  // a later record of the same name replaces
  }
  return table;
}

Task<Result<InterfacePtr>> ResolveInterface(std::string name) {
  auto [table, err, shared] = co_await Cache().Do([]() -> Task<Result<TablePtr>> {
    Enumerator fn = enumerator.load();
    // The enumeration reads the system's tables: keep it off the io threads.
    Result<std::vector<RawInterface>> raw =
        co_await RunBlocking([fn] { return fn ? fn() : ListSystemInterfaces(); });
    if (!raw.ok()) co_return raw.error();
    co_return std::make_shared<const Table>(BuildTable(*raw));
  });
  (void)shared;
  if (err) co_return err;
  if (!table) co_return ErrIfaceNotFound;
  auto it = table->find(name);
  if (it == table->end()) co_return ErrIfaceNotFound;
  co_return it->second;
}

void FlushCache() { Cache().Reset(); }

void SetEnumeratorForTest(Enumerator fn) {
  enumerator.store(fn);
  FlushCache();
}

}  // namespace core::iface
