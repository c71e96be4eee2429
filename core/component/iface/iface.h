// The interface table: a network interface's index, IP prefixes and hardware
// address by name.
//
// The whole table is built by one enumeration of the system's interfaces and
// shared for 20 seconds through a single-flight cache, so binding every dial to
// an interface costs one map read. Only interfaces that are multicast-capable,
// running and not point-to-point are kept (so `lo` is never in the table).
// FlushCache makes the next lookup enumerate again. Any task may call any
// function here; tables and records are never changed once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"

namespace core::iface {

extern const Error ErrIfaceNotFound;  // "interface not found"
extern const Error ErrAddrNotFound;   // "addr not found"

struct Interface {
  int Index = 0;
  std::string Name;
  std::vector<IPPrefix> Addrs;  // in the order the system lists them, fe80 IPv6 dropped
  std::vector<uint8_t> HardwareAddr;

  // The first non-link-local IPv4 (IPv6) prefix, unless dst is valid and a
  // prefix contains it: then the first containing prefix, link-local or not.
  // ErrAddrNotFound when nothing qualifies.
  Result<IPPrefix> PickIPv4Addr(const IPAddr& dst) const;
  Result<IPPrefix> PickIPv6Addr(const IPAddr& dst) const;
};

using InterfacePtr = std::shared_ptr<const Interface>;
using Table = std::map<std::string, InterfacePtr, std::less<>>;
using TablePtr = std::shared_ptr<const Table>;

// The interface with exactly this name (case matters). The enumeration's error
// is returned unchanged, and cached for 20 seconds like a table.
Task<Result<InterfacePtr>> ResolveInterface(std::string name);

// Marks the cached table stale; the next ResolveInterface enumerates again.
void FlushCache();

// --- the enumeration, split so that its filtering can be tested ---

// One address as the system reports it: the raw address (4 or 16 bytes) and
// its mask (4 or 16 bytes).
struct RawAddr {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

// One interface as the system reports it. addrs_err set: its address list
// could not be read, and the interface is skipped.
struct RawInterface {
  int index = 0;
  std::string name;
  bool multicast = false;
  bool running = false;
  bool point_to_point = false;
  std::vector<uint8_t> hardware_addr;
  std::vector<RawAddr> addrs;
  Error addrs_err;
};

// The system's interfaces (platform code; blocking: call off the io threads).
Result<std::vector<RawInterface>> ListSystemInterfaces();

// Builds the table from raw records: filters interfaces and addresses and
// turns masks into prefix lengths.
Table BuildTable(const std::vector<RawInterface>& raw);

// The number of leading one bits of mask; 0 when the ones are not contiguous
// from the top.
int MaskPrefixLen(const std::vector<uint8_t>& mask);

// Installs the function the cache calls to enumerate (tests); null restores
// ListSystemInterfaces. Also flushes the cache.
using Enumerator = Result<std::vector<RawInterface>> (*)();
void SetEnumeratorForTest(Enumerator fn);

}  // namespace core::iface
