/*
 * Fetches one geodata entry by code, reading as little of the file as it can, and caches the
 * decoded record. Unmarshal goes through unmarshalEntry, which looks in the cache, then has Decode
 * scan the file, and parses the bytes found. If the scan fails on reading or format, the whole
 * file is read and parsed as a list instead; a code that is not found ends the search without that
 * second pass. The mutex covers only the map accesses, so two threads may decode the same entry at
 * once and the later store stays.
 */
#include "core/component/geodata/memconservative/memconservative.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/common/structure/key_match.h"
#include "core/common/utils/strings.h"
#include "core/component/geodata/strmatcher/strmatcher.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::geodata::memconservative {

const Error ErrCodeNotFound = Error::New("code not found");
const Error ErrFailedToReadBytes = Error::New("failed to read bytes");
const Error ErrFailedToReadExpectedLenBytes = Error::New("failed to read expected length of bytes");
const Error ErrInvalidGeodataFile = Error::New("invalid geodata file");
const Error ErrInvalidGeodataVarintLength = Error::New("invalid geodata varint length");

namespace {

// Bytes of a regular file behind the current offset; SIZE_MAX when unknown.
size_t remainingBytes(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SIZE_MAX;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return SIZE_MAX;
  // An offset beyond the end is possible, because scan skips entries by seeking; it counts as 0
  // bytes left.
  return at >= st.st_size ? 0 : static_cast<size_t>(st.st_size - at);
}

// One unbuffered read of exactly n bytes, with the scanner's error kinds.
Error readExactly(int fd, std::string* out, size_t n) {
  // A length field may claim far more than the file holds: a large piece is
  // sized only once the file is known to have it, and fails as the short
  // read would.
  if (n > 65536) {
    // With 100 bytes left, a claimed length of 1 GiB returns here, before resize would allocate
    // it.
    const size_t left = remainingBytes(fd);
    if (n > left) {
      out->clear();
      return left == 0 ? ErrCodeNotFound : ErrFailedToReadExpectedLenBytes;
    }
  }
  out->resize(n);
  // A read of 0 bytes returns 0, which the check below would take for the end of the file.
  if (n == 0) return {};
  ssize_t r;
  do {
    r = ::read(fd, out->data(), n);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ErrCodeNotFound;  // end of file
  if (r < 0) return ErrFailedToReadBytes;
  // A short read is not continued; it becomes an error that sends unmarshalEntry to the whole-file
  // path.
  if (static_cast<size_t>(r) < n) return ErrFailedToReadExpectedLenBytes;
  return {};
}

// A varint read one byte at a time; its size in bytes goes to *size.
Error readVarint(int fd, uint64_t* v, size_t* size) {
  // Bytes are gathered up to the first one with a clear top bit, then decoded together: 0xAC 0x02
  // gives 300 and *size 2. An endless run of set top bits is cut off, and ReadVarint refuses what
  // is over 64 bits.
  std::string collected, b;
  for (;;) {
    Error err = readExactly(fd, &b, 1);
    if (err) return err;
    collected.push_back(b[0]);
    if ((static_cast<uint8_t>(b[0]) & 0x80) == 0) break;
    if (collected.size() > 10) return ErrInvalidGeodataVarintLength;
  }
  size_t pos = 0;
  if (!router::wire::ReadVarint(utils::ImmutableBytesFromString(collected), &pos, v) || pos != collected.size()) {
    return ErrInvalidGeodataVarintLength;
  }
  *size = collected.size();
  return {};
}

// Walks the entries from the current offset. Running out of file at an entry's tag is the normal
// end and comes back as ErrCodeNotFound.
Result<std::string> scan(int fd, const std::string& code) {
  std::string b;
  for (;;) {
    Error err = readExactly(fd, &b, 1);  // the entry's tag
    if (err) return err;
    if (b[0] != 0x0A) return ErrInvalidGeodataFile;
    uint64_t entry_len;
    size_t entry_len_size;
    err = readVarint(fd, &entry_len, &entry_len_size);
    if (err) return err;
    err = readExactly(fd, &b, 1);  // the code field's tag
    if (err) return err;
    if (b[0] != 0x0A) return ErrInvalidGeodataFile;
    uint64_t code_len;
    size_t code_len_size;
    err = readVarint(fd, &code_len, &code_len_size);
    if (err) return err;
    if (code_len > (uint64_t{1} << 31)) return ErrInvalidGeodataFile;
    err = readExactly(fd, &b, static_cast<size_t>(code_len));
    if (err) return err;
    // Bytes of the entry already read. For the code "CN" the field is 0A 02 43 4E, so consumed is
    // 4; with entry_len 100 a mismatch seeks 96 forward, and a match seeks 4 back so that the
    // returned 100 bytes include the code field.
    const int64_t consumed = 1 + static_cast<int64_t>(code_len_size) + static_cast<int64_t>(code_len);
    if (structure::EqualFold(b, code)) {
      if (::lseek(fd, -consumed, SEEK_CUR) < 0) return ErrFailedToReadBytes;
      if (entry_len > (uint64_t{1} << 31)) return ErrInvalidGeodataFile;
      err = readExactly(fd, &b, static_cast<size_t>(entry_len));
      if (err) return err;
      return b;
    }
    // The cap keeps the cast to int64_t positive and the subtraction in range. Seeking past the
    // end of a regular file succeeds, so a truncated last entry with another code shows up as the
    // end of the file on the next read.
    if (entry_len > (uint64_t{1} << 62)) return ErrInvalidGeodataFile;
    if (::lseek(fd, static_cast<off_t>(static_cast<int64_t>(entry_len) - consumed), SEEK_CUR) < 0) {
      return ErrFailedToReadBytes;
    }
  }
}

// Errors after which parsing the whole file is still worth trying. An open failure is not among
// them and goes back to the caller.
bool fallbackError(const Error& err) {
  return err.Is(ErrFailedToReadBytes) || err.Is(ErrFailedToReadExpectedLenBytes) || err.Is(ErrInvalidGeodataFile) ||
         err.Is(ErrInvalidGeodataVarintLength);
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  // Only f is checked: streaming an empty file sets the fail bit on ss, yet the result is rightly
  // an empty string.
  if (f.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// Lower case makes "CN" and "cn" share one slot, in line with the case-blind comparison of codes.
std::string cacheKey(const std::string& path, const std::string& code) {
  return strmatcher::ToLowerASCII(path + ":" + code);
}

// one parses a single entry's body and list a whole file. Failures are not cached, so the next
// call tries the file again.
template <class Entry, class List>
Result<Entry> unmarshalEntry(std::mutex& mu, std::map<std::string, Entry>& m, const std::string& filename,
                             const std::string& code, const char* what, const char* kind,
                             Result<Entry> (*one)(std::span<const uint8_t>),
                             Result<List> (*list)(std::span<const uint8_t>)) {
  const std::string path = constant::Path.GetAssetLocation(filename);
  const std::string key = cacheKey(path, code);
  {
    std::lock_guard lk(mu);
    if (auto it = m.find(key); it != m.end()) return it->second;
  }
  auto notFound = [&] { return Error::New(std::string(what) + " " + code + " not found in " + filename); };
  Result<std::string> b = Decode(path, code);
  if (b.ok()) {
    Result<Entry> e = one(utils::ImmutableBytesFromString(*b));
    // An entry that was found but does not parse is an error at once, without the whole-file pass.
    if (!e.ok()) return e.error();
    std::lock_guard lk(mu);
    m[key] = *e;
    return e;
  }
  if (b.error().Is(ErrCodeNotFound)) return notFound();
  if (!fallbackError(b.error())) return b.error();
  log::Warnln("failed to decode {} file: {}{}", kind, filename, ", fallback to the original ReadFile method");
  Result<std::string> whole = readWhole(path);
  if (!whole.ok()) return whole.error();
  Result<List> l = list(utils::ImmutableBytesFromString(*whole));
  if (!l.ok()) return l.error();
  for (Entry& e : l->Entry) {
    if (structure::EqualFold(e.CountryCode, code)) {
      std::lock_guard lk(mu);
      // The cache takes its copy before the entry is moved out to the caller; the other order
      // would store an emptied record.
      m[key] = e;
      return std::move(e);
    }
  }
  return notFound();
}

}  // namespace

Result<std::string> Decode(const std::string& path, const std::string& code) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Error::New("failed to open file: " + path + ", base error: open " + path + ": " + std::strerror(errno));
  }
  // scan reports each failure through its result, so the one close below serves all its exits.
  Result<std::string> r = scan(fd, code);
  ::close(fd);
  return r;
}

// The text "country code" starts the not-found message, and "geoip" appears only in the fallback
// warning.
Result<router::GeoIP> GeoIPCache::Unmarshal(const std::string& filename, const std::string& code) {
  return unmarshalEntry<router::GeoIP, router::GeoIPList>(mu_, m_, filename, code, "country code", "geoip",
                                                          &router::UnmarshalGeoIP, &router::UnmarshalGeoIPList);
}

Result<router::GeoSite> GeoSiteCache::Unmarshal(const std::string& filename, const std::string& code) {
  return unmarshalEntry<router::GeoSite, router::GeoSiteList>(mu_, m_, filename, code, "list", "geosite",
                                                              &router::UnmarshalGeoSite, &router::UnmarshalGeoSiteList);
}

}  // namespace core::geodata::memconservative
