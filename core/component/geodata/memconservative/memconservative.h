// The memory-conserving loader's parts: a scanner that streams through a
// data file and returns the bytes of one list entry only (reading just each
// entry's tag, length and code, and seeking over the rest), and the caches
// that decode the found entry.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/common/error.h"
#include "core/component/geodata/router/records.h"

namespace core::geodata::memconservative {

extern const Error ErrCodeNotFound;           // "code not found"
extern const Error ErrFailedToReadBytes;      // "failed to read bytes"
extern const Error ErrFailedToReadExpectedLenBytes;  // "failed to read expected length of bytes"
extern const Error ErrInvalidGeodataFile;     // "invalid geodata file"
extern const Error ErrInvalidGeodataVarintLength;    // "invalid geodata varint length"

// The bytes of the first entry whose code equals `code` ignoring case. Relies
// on entries written in field order (0x0A, length, then the code field first).
Result<std::string> Decode(const std::string& path, const std::string& code);

// Decoded entries by "<home>/<file>:<code>" in lower case.
class GeoIPCache {
 public:
  Result<router::GeoIP> Unmarshal(const std::string& filename, const std::string& code);

 private:
  std::mutex mu_;
  std::map<std::string, router::GeoIP> m_;
};

class GeoSiteCache {
 public:
  Result<router::GeoSite> Unmarshal(const std::string& filename, const std::string& code);

 private:
  std::mutex mu_;
  std::map<std::string, router::GeoSite> m_;
};

}  // namespace core::geodata::memconservative
