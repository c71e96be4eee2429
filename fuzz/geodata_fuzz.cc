// fuzz-deps: core_component_geodata_standard core_component_geodata_memconservative
// The geodata .dat readers: the input decoded as GeoSite and GeoIP lists and
// entries, looked up by the standard loader, and scanned from a file by the
// memory-conserving loader for a code taken from the first byte. What the
// scanner returns comes from the file and decodes (or fails) as an entry.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/component/geodata/memconservative/memconservative.h"
#include "core/component/geodata/router/records.h"
#include "core/component/geodata/standard/standard.h"

using namespace core;
namespace router = core::geodata::router;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCodes[] = {"cn", "CN", "private", "geolocation-!cn", "", "x"};
  const std::string code = kCodes[data[0] % 6];
  std::span<const uint8_t> in(data + 1, size - 1);
  (void)router::UnmarshalGeoSiteList(in);
  (void)router::UnmarshalGeoIPList(in);
  (void)router::UnmarshalGeoSite(in);
  (void)router::UnmarshalGeoIP(in);
  (void)geodata::standard::loadIP(in, code);
  (void)geodata::standard::loadSite(in, code);

  // The scanner reads a file: an anonymous one in memory.
  static const int fd = memfd_create("geodata-fuzz", 0);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size())) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Result<std::string> entry = geodata::memconservative::Decode(path, code);
  if (entry.ok()) {
    if (entry->size() > in.size()) std::abort();
    (void)router::UnmarshalGeoSite({reinterpret_cast<const uint8_t*>(entry->data()), entry->size()});
    (void)router::UnmarshalGeoIP({reinterpret_cast<const uint8_t*>(entry->data()), entry->size()});
  }
  return 0;
}
