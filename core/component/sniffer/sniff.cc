/*
 * Extracts a host name from the first bytes of a TLS or HTTP connection. SniffTLS checks the
 * record header and passes the payload to ReadClientHello, which walks the length-prefixed fields
 * up to the server name; SniffHTTP checks the method and then scans header lines. The parsers keep
 * no state and narrow views over the caller's buffer, checking each length before using it, and
 * return names as copies. NewSniffer wraps them in objects that also carry the admitted ports.
 */
#include "core/component/sniffer/sniff.h"

#include <array>
#include <string_view>

#include "core/common/hostport.h"
#include "core/common/netip.h"

namespace core::sniffer {

const Error ErrNoClue = Error::New("not enough information for making a decision");
const Error ErrNotTLS = Error::New("not TLS header");
const Error ErrNotClientHello = Error::New("not client hello");
const Error ErrNotHTTPMethod = Error::New("not an HTTP method");
const Error ErrHostIsIP = Error::New("host is ip");
const Error ErrNoSniffer = Error::New("unsupported sniffer");
const Error ErrAllSnifferFailed = Error::New("all sniffer failed");

namespace {

const Error ErrTODO = Error::New("TODO");

// The caller must have checked that two bytes are there. The high byte comes first: 0x01 0xBB
// gives 443.
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Changes ASCII letters only and does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerString(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// The header name, lower-cased (not trimmed), is "host".
bool IsHost(std::string_view name) {
  return name.size() == 4 && Lower(name[0]) == 'h' && Lower(name[1]) == 'o' && Lower(name[2]) == 's' &&
         Lower(name[3]) == 't';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns a view into the argument, so the underlying text must outlive it. Text made only of
// spaces gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The order matters: BeginWithHTTPMethod stops at the first entry longer than the input, so later
// entries are not tried. The entries must be lower case, since only the input is folded.
constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                      "options", "connect", "patch", "trace"};

// Only the prefix is compared; no space is required after it. A refusal needs at least 7 bytes,
// the longest method's length: "xyzzy" stops at "delete" with ErrNoClue, while "xyzzy /" reaches
// the end and is refused.
Error BeginWithHTTPMethod(std::string_view b) {
  for (std::string_view m : kMethods) {
    if (b.size() >= m.size()) {
      bool eq = true;
      for (size_t i = 0; i < m.size() && eq; ++i) eq = Lower(b[i]) == m[i];
      if (eq) return {};
    } else {
      return ErrNoClue;
    }
  }
  return ErrNotHTTPMethod;
}

Result<std::string> ParseHost(const std::string& v) {
  // The brackets are removed only for the address test: "[::1]" is refused, while "[a.b]" is
  // returned with its brackets.
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']' && IPAddr::Parse(std::string_view(v).substr(1, v.size() - 2)).ok()) {
    return ErrHostIsIP;
  }
  if (IPAddr::Parse(v).ok()) return ErrHostIsIP;
  return v;
}

// SplitHostPort reports a value without a port this way; that case falls
// back to ParseHost.
bool MissingPort(const Error& e) {
  // The message starts with the address, so only its end can be compared. If that wording changes,
  // a plain "example.com" without a port becomes an error.
  const std::string m = e.Message();
  constexpr std::string_view kSuffix = "missing port in address";
  return m.size() >= kSuffix.size() && m.substr(m.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

Result<std::string> ReadClientHello(std::span<const uint8_t> data) {
  // The session id length sits at offset 38, after a 4-byte handshake header, 2 version bytes and
  // 32 random bytes. This check makes reading it valid.
  if (data.size() < 42) return ErrNoClue;
  const size_t session_len = data[38];
  if (session_len > 32 || data.size() < 39 + session_len) return ErrNoClue;
  data = data.subspan(39 + session_len);

  if (data.size() < 2) return ErrNoClue;
  const size_t cipher_len = BE16(data.data());
  // A cipher suite takes two bytes, so an odd length is malformed.
  if (cipher_len % 2 == 1 || data.size() < 2 + cipher_len) return ErrNotClientHello;
  data = data.subspan(2 + cipher_len);

  if (data.empty()) return ErrNoClue;
  const size_t compression_len = data[0];
  if (data.size() < 1 + compression_len) return ErrNoClue;
  data = data.subspan(1 + compression_len);

  if (data.size() < 2) return ErrNotClientHello;
  const size_t extensions_len = BE16(data.data());
  data = data.subspan(2);
  // The extensions must fill the rest of the message exactly. A length of zero with nothing after
  // it passes, skips the loop and ends in ErrNotTLS.
  if (extensions_len != data.size()) return ErrNotClientHello;

  while (!data.empty()) {
    if (data.size() < 4) return ErrNotClientHello;
    const uint16_t type = BE16(data.data());
    const size_t len = BE16(data.data() + 2);
    data = data.subspan(4);
    if (len > data.size()) return ErrNotClientHello;
    // Type 0 is the server name extension. Its list length must match the extension: for "a.io"
    // the entry takes 3 + 4 = 7 bytes, the list says 7 and the extension 9.
    if (type == 0) {
      std::span<const uint8_t> d = data.first(len);
      if (len < 2 || BE16(d.data()) != len - 2) return ErrNotClientHello;
      d = d.subspan(2);
      while (!d.empty()) {
        if (d.size() < 3) return ErrNotClientHello;
        const uint8_t name_type = d[0];
        const size_t name_len = BE16(d.data() + 1);
        d = d.subspan(3);
        if (name_len > d.size()) return ErrNotClientHello;
        if (name_type != 0) {
          d = d.subspan(name_len);
          continue;
        }
        std::string name(reinterpret_cast<const char*>(d.data()), name_len);
        if (!name.empty() && name.back() == '.') return ErrNotClientHello;
        return name;
      }
    }
    // Reached for other extensions, and for a name list that held no host name entry.
    data = data.subspan(len);
  }
  return ErrNotTLS;
}

Result<std::string> SniffTLS(std::span<const uint8_t> data) {
  if (data.size() < 5) return ErrNoClue;
  // 22 is the handshake record type and 3 the major version; the minor version in data[2] is not
  // examined.
  if (data[0] != 22 || data[1] != 3) return ErrNotTLS;
  const size_t record_len = BE16(data.data() + 3);
  if (5 + record_len > data.size()) return ErrNoClue;
  // Passes on exactly one record, so bytes buffered after it cannot upset the exact length checks.
  return ReadClientHello(data.subspan(5, record_len));
}

Result<std::string> SniffHTTP(std::span<const uint8_t> data) {
  std::string_view b(reinterpret_cast<const char*>(data.data()), data.size());
  if (Error e = BeginWithHTTPMethod(b)) return e;

  // The search starts after the first newline, so the request line is never taken for a header.
  size_t pos = b.find('\n');
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    // The next newline is found before any continue, so each pass moves forward. The last line
    // runs to the end of the buffer.
    pos = b.find('\n', start);
    std::string_view line = b.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!IsHost(line.substr(0, colon))) continue;
    // Trimming also removes the carriage return left at the end of the line.
    const std::string value = LowerString(TrimSpace(line.substr(colon + 1)));
    auto split = SplitHostPort(value);
    if (!split.ok()) {
      if (MissingPort(split.error())) return ParseHost(value);
      return split.error();
    }
    if (IPAddr::Parse(split->first).ok()) return ErrHostIsIP;
    return split->first;
  }
  return ErrNoClue;
}

Result<std::string> BaseSniffer::SniffTCP(std::span<const uint8_t>) const { return ErrTODO; }

std::string HTTPSniffer::Protocol() const {
  switch (version_) {
    case 0:
      return "http1";
    case 1:
      return "http2";
    default:
      return "unknown";
  }
}

Result<SnifferPtr> NewSniffer(constant::sniffer::Type kind, const SnifferConfig& config) {
  // A copy, because the config is const and a default port may have to be added.
  utils::IntRanges<uint16_t> ports = config.Ports;
  switch (kind) {
    case constant::sniffer::Type::TLS:
      // An empty range list would admit every port, so the default has to be filled in before the
      // sniffer is built.
      if (ports.empty()) ports.push_back(utils::NewRange<uint16_t>(443, 443));
      return SnifferPtr(std::make_shared<TLSSniffer>(std::move(ports), constant::NetWork::TCP));
    case constant::sniffer::Type::HTTP:
      if (ports.empty()) ports.push_back(utils::NewRange<uint16_t>(80, 80));
      return SnifferPtr(std::make_shared<HTTPSniffer>(std::move(ports), constant::NetWork::TCP));
  }
  return ErrNoSniffer;
}

}  // namespace core::sniffer
