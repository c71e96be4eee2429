/*
 * Opens MaxMind DB files and turns an address into country codes. Opening a file picks the record
 * layout once from its metadata, and every later lookup branches on that choice. Lookups of the
 * process go through one reader that is created on first use and never replaced, so a file
 * downloaded after that is not seen by it. Verification and downloads open a short-lived reader of
 * their own just to learn whether a file is readable.
 */
#include "core/component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::mmdb {

namespace {

// Strings in the database have no terminating zero, so the length must come from data_size.
std::string Text(const MMDB_entry_data_s& d) {
  return std::string(d.utf8_string, d.data_size);
}

bool IsText(const MMDB_entry_data_s& d) { return d.has_data && d.type == MMDB_DATA_TYPE_UTF8_STRING; }

}  // namespace

// The constructor is private, which rules out make_shared. The object stays mutable here until its
// type is set and is handed out as const.
Result<std::shared_ptr<const Reader>> Reader::Open(const std::string& path) {
  std::shared_ptr<Reader> r(new Reader());
  r->db_ = std::make_unique<MMDB_s>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, r->db_.get());
  if (status != MMDB_SUCCESS) {
    std::string why = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR) why += std::string(": ") + std::strerror(errno);
    // Without this the destructor would call MMDB_close on a database that never opened.
    r->db_.reset();
    return Error::New(why);
  }
  const char* type = r->db_->metadata.database_type;
  // A missing or unknown type keeps the default layout, typeMaxmind, and is not an error.
  const std::string_view t = type ? std::string_view(type) : std::string_view();
  if (t == "sing-geoip") {
    r->databaseType_ = DatabaseType::typeSing;
  } else if (t == "Zint-geoip0") {
    r->databaseType_ = DatabaseType::typeMetaV0;
  }
  return std::shared_ptr<const Reader>(std::move(r));
}

Reader::~Reader() {
  if (db_) MMDB_close(db_.get());
}

std::vector<std::string> Reader::LookupCode(std::span<const uint8_t> ip) const {
  std::vector<std::string> out;
  // Large enough for both families and zeroed, so the fields not set below hold no stray data.
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  } else {
    return out;
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  // A failed lookup, such as an IPv6 address in an IPv4-only tree, looks the same to the caller as
  // an address without a record.
  if (mmdb_error != MMDB_SUCCESS || !res.found_entry) return out;

  MMDB_entry_data_s d{};
  switch (databaseType_) {
    case DatabaseType::typeMaxmind: {
      if (MMDB_get_value(&res.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS && IsText(d) &&
          d.data_size > 0) {
        out.push_back(Text(d));
      }
      break;
    }
    case DatabaseType::typeSing: {
      // A path that ends at once names the record itself rather than a member of it.
      const char* const root[] = {nullptr};
      if (MMDB_aget_value(&res.entry, &d, root) == MMDB_SUCCESS && IsText(d) && d.data_size > 0) {
        out.push_back(Text(d));
      }
      break;
    }
    case DatabaseType::typeMetaV0: {
      const char* const root[] = {nullptr};
      if (MMDB_aget_value(&res.entry, &d, root) != MMDB_SUCCESS || !d.has_data) break;
      // Empty texts are kept in this layout, unlike in the other two.
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
        out.push_back(Text(d));
      } else if (d.type == MMDB_DATA_TYPE_ARRAY) {
        // For an array data_size is the number of elements, not of bytes.
        const uint32_t n = d.data_size;
        for (uint32_t i = 0; i < n; ++i) {
          // The library takes array positions as decimal text. The named string keeps the pointer
          // in path valid during the call. Elements that are not text are skipped: ['US', 7, '',
          // 'JP'] gives US, an empty code and JP.
          const std::string index = std::to_string(i);
          const char* const path[] = {index.c_str(), nullptr};
          MMDB_entry_data_s item{};
          if (MMDB_aget_value(&res.entry, &item, path) == MMDB_SUCCESS && IsText(item)) out.push_back(Text(item));
        }
      }
      break;
    }
  }
  return out;
}

std::vector<std::string> Reader::LookupCode(const IPAddr& ip) const {
  if (!ip.IsValid()) return {};
  return LookupCode(std::span<const uint8_t>(ip.Bytes().data(), ip.Is4() ? 4 : 16));
}

const Reader& Instance() {
  // The initializer of a function-local static runs once, with other threads waiting for it. The
  // return after the check relies on Fatalln ending the process, since a failed result holds no
  // reader.
  static const std::shared_ptr<const Reader> reader = [] {
    const std::string path = constant::Path.MMDB();
    log::Debugln("Load MMDB file: {}", path);
    Result<std::shared_ptr<const Reader>> r = Reader::Open(path);
    if (!r.ok()) log::Fatalln("Can't load MMDB: {}", r.error().Message());
    return *r;
  }();
  return *reader;
}

bool Verify() {
  return Reader::Open(constant::Path.MMDB()).ok();
}

Task<Error> DownloadMMDB(std::string url, std::string path) {
  // The deadline starts here and covers the whole download.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDownloadTimeout);
  // An answer that is no database never replaces the file.
  resource::DownloadVerifier verify = [](const std::string& tmp) {
    Result<std::shared_ptr<const Reader>> r = Reader::Open(tmp);
    // An empty Error accepts the temporary file. The reader opened for the check closes when this
    // function returns.
    return r.ok() ? Error() : Error::Wrap("invalid MMDB: %w", r.error());
  };
  Task<Error> download = resource::Download(ctx, std::move(url), std::move(path), std::move(verify));
  Error err = co_await std::move(download);
  cancel();
  co_return err;
}

}  // namespace core::mmdb
