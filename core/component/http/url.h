// URLs as the HTTP client uses them: parsing an absolute http(s) URL and
// resolving a redirect's Location against the URL that was requested.
//
// The path and query stay in their escaped form, exactly as written, so the
// request target goes out byte for byte; only the user information is
// decoded. Control characters and spaces are refused anywhere, so nothing in
// a URL can end a request line or a header early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace core::http {

struct URL {
  std::string Scheme;  // lower case
  std::string User;    // decoded
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;  // "host", "host:port", "[v6]" or "[v6]:port", as written
  std::string Path;  // escaped form; may be empty
  std::string RawQuery;
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;

  // Host without the port and without brackets around an IPv6 literal.
  std::string Hostname() const;
  // The explicit port text; empty when none.
  std::string Port() const;
  // The explicit port, else 80 for http and 443 for https, else 0.
  uint16_t EffectivePort() const;
  // Path (or "/") and the query: the target of a request line.
  std::string RequestURI() const;
  // The URL written back; a password shows as written (callers print URLs
  // only where the credentials may be seen).
  std::string String() const;
};

// The URL as logs and errors print it: a password shows as "xxxxx".
std::string Redacted(URL u);

// Parses an absolute URL ("scheme://..."), or with allow_relative a
// reference to resolve (a path, "//host/path", "?query").
Result<URL> ParseURL(std::string_view text, bool allow_relative = false);

// Parses an absolute URL that is only read, never sent (a share link): a
// space may stand in the path, query and fragment, and the fragment comes
// back decoded (a bad escape there fails). Control characters still fail.
Result<URL> ParseLinkURL(std::string_view text);

// Percent-decoding; with plus_is_space (query parts) "+" reads as a space.
// nullopt for a "%" without two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// The pairs of a query in order, keys and values decoded. Pairs separated
// by "&"; a pair without "=" has the empty value; empty pairs are skipped.
struct Query {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first value of key; empty when there is none.
  std::string_view Get(std::string_view key) const;
};
// A pair with a bad escape is left out; ok tells whether every pair decoded.
Query ParseQuery(std::string_view raw, bool* ok = nullptr);

// RFC 3986 reference resolution: ref (from ParseURL with allow_relative)
// against the absolute base. The base's fragment is not inherited.
URL ResolveReference(const URL& base, const URL& ref);

}  // namespace core::http
