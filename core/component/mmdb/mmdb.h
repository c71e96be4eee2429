// The MMDB country database: one MaxMind DB file, opened once per process,
// that tells the country codes of an address. GEOIP rules and the DNS
// fallback filter ask it in MMDB mode. Three record layouts are known, told
// apart by the database type in the file's metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"

struct MMDB_s;

namespace core::mmdb {

enum class DatabaseType : uint8_t {
  typeMaxmind = 0,  // {"country": {"iso_code": "CN"}}
  typeSing = 1,     // "sing-geoip": the code text itself
  typeMetaV0 = 2,   // "Zint-geoip0": a code text or an array of them
};

// An open database; immutable, so lookups may run on any thread at once.
class Reader {
 public:
  // Opens path (memory-mapped); the error carries the library's text.
  static Result<std::shared_ptr<const Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  DatabaseType Type() const { return databaseType_; }
  // The country codes of the address (4 or 16 bytes); empty when the
  // address has none or its record has another shape.
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const;
  std::vector<std::string> LookupCode(const IPAddr& ip) const;

 private:
  Reader() = default;
  std::unique_ptr<MMDB_s> db_;
  DatabaseType databaseType_ = DatabaseType::typeMaxmind;
};

// The process-wide reader, opened from the MMDB file of the home directory on
// the first call (concurrent first callers wait for that one opening) and
// kept until the process ends. A file that cannot be opened ends the process
// with "Can't load MMDB: <reason>".
const Reader& Instance();

// Whether the MMDB file of the home directory opens as a MaxMind DB file;
// the process-wide reader is not touched.
bool Verify();

inline constexpr std::chrono::seconds kDownloadTimeout{90};

// Downloads url into path (User-Agent "quorl", 90 s for the whole transfer).
// Only a 2xx answer that opens as a MaxMind DB file replaces path, through a
// temporary file and a rename; otherwise path stays as it was.
Task<Error> DownloadMMDB(std::string url, std::string path);

}  // namespace core::mmdb
