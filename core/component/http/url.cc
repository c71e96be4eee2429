#include "core/component/http/url.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace core::http {
namespace {

Error ParseError(std::string_view text, std::string_view why) {
  return Error::New(fmt::format("parse \"{}\": {}", text, why));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UnescapeInto(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

// Escapes what may not stand in user information as written.
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

bool ValidPort(std::string_view p) {
  if (p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host, host:port, [v6], [v6]:port; the host part of a name may hold
// unreserved characters, sub-delimiters and escapes.
Error ValidateHost(std::string_view text, std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return ParseError(text, fmt::format("invalid port \"{}\" after host", rest));
      port = rest.substr(1);
    }
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (host.find(':') != std::string_view::npos) return ParseError(text, "invalid host");
    }
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '!' || c == '$' ||
            c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
            c == '=')) {
        return ParseError(text, fmt::format("invalid character \"{}\" in host name", std::string(1, c)));
      }
    }
  }
  if (!ValidPort(port)) return ParseError(text, fmt::format("invalid port \":{}\" after host", port));
  return Error();
}

bool IsSchemeChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> out;
  const bool absolute = path.front() == '/';
  size_t i = absolute ? 1 : 0;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (trailing && (r.empty() || r.back() != '/')) r += '/';
  return r;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  const size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  const size_t colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

uint16_t URL::EffectivePort() const {
  const std::string p = Port();
  if (!p.empty()) {
    unsigned v = 0;
    for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
    return v <= 65535 ? static_cast<uint16_t>(v) : 0;
  }
  if (Scheme == "http") return 80;
  if (Scheme == "https") return 443;
  return 0;
}

std::string URL::RequestURI() const {
  std::string r = Path.empty() ? "/" : Path;
  if (ForceQuery || !RawQuery.empty()) r += "?" + RawQuery;
  return r;
}

std::string URL::String() const {
  std::string r;
  if (!Scheme.empty()) r += Scheme + ":";
  if (!Scheme.empty() || !Host.empty() || HasUser) {
    r += "//";
    if (HasUser) {
      r += EscapeUserinfo(User);
      if (HasPassword) r += ":" + EscapeUserinfo(Password);
      r += "@";
    }
    r += Host;
  }
  if (!Path.empty() && Path.front() != '/' && !Host.empty()) r += '/';
  r += Path;
  if (ForceQuery || !RawQuery.empty()) r += "?" + RawQuery;
  if (!Fragment.empty()) r += "#" + Fragment;
  return r;
}

std::string Redacted(URL u) {
  if (u.HasPassword) u.Password = "xxxxx";
  return u.String();
}

namespace {

// link: spaces allowed outside the authority, fragment decoded.
Result<URL> Parse(std::string_view text, bool allow_relative, bool link) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
    if (c == ' ' && !link) return ParseError(text, "invalid character \" \" in URL");
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (link) {
      std::optional<std::string> f = Unescape(u.Fragment, false);
      if (!f) return ParseError(text, "invalid URL escape in fragment");
      u.Fragment = std::move(*f);
    }
  }
  // Scheme: letters first, then letters, digits, + - . up to the first ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      for (char& s : u.Scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (u.Scheme.empty() && !allow_relative) return ParseError(text, "missing protocol scheme");
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (authority.find(' ') != std::string_view::npos) {
      return ParseError(text, "invalid character \" \" in host name");
    }
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.HasUser = true;
      std::string_view user = info, pass;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        pass = info.substr(colon + 1);
        u.HasPassword = true;
      }
      if (!UnescapeInto(user, u.User) || !UnescapeInto(pass, u.Password)) {
        return ParseError(text, "invalid userinfo");
      }
    }
    if (Error e = ValidateHost(text, authority); e) return e;
    u.Host = std::string(authority);
  } else if (!u.Scheme.empty()) {
    return ParseError(text, "missing \"//\" after the scheme");
  }
  u.Path = std::string(rest);
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view text, bool allow_relative) { return Parse(text, allow_relative, false); }

Result<URL> ParseLinkURL(std::string_view text) { return Parse(text, false, true); }

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    }
  }
  return out;
}

std::string_view Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

Query ParseQuery(std::string_view raw, bool* ok) {
  Query q;
  bool all = true;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = Unescape(pair.substr(0, eq), true);
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) {
      all = false;
      continue;
    }
    q.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  if (ok) *ok = all;
  return q;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.Scheme.empty()) {
    t = ref;
    t.Path = RemoveDotSegments(ref.Path);
    return t;
  }
  t.Scheme = base.Scheme;
  t.Fragment = ref.Fragment;
  if (!ref.Host.empty() || ref.HasUser) {
    t.Host = ref.Host;
    t.User = ref.User;
    t.Password = ref.Password;
    t.HasUser = ref.HasUser;
    t.HasPassword = ref.HasPassword;
    t.Path = RemoveDotSegments(ref.Path);
    t.RawQuery = ref.RawQuery;
    t.ForceQuery = ref.ForceQuery;
    return t;
  }
  t.Host = base.Host;
  t.User = base.User;
  t.Password = base.Password;
  t.HasUser = base.HasUser;
  t.HasPassword = base.HasPassword;
  if (ref.Path.empty()) {
    t.Path = base.Path;
    if (!ref.RawQuery.empty() || ref.ForceQuery) {
      t.RawQuery = ref.RawQuery;
      t.ForceQuery = ref.ForceQuery;
    } else {
      t.RawQuery = base.RawQuery;
      t.ForceQuery = base.ForceQuery;
    }
    return t;
  }
  if (ref.Path.front() == '/') {
    t.Path = RemoveDotSegments(ref.Path);
  } else {
    std::string merged;
    if (!base.Host.empty() && base.Path.empty()) {
      merged = "/" + ref.Path;
    } else {
      const size_t slash = base.Path.rfind('/');
      merged = (slash == std::string::npos ? std::string() : base.Path.substr(0, slash + 1)) + ref.Path;
    }
    t.Path = RemoveDotSegments(merged);
  }
  t.RawQuery = ref.RawQuery;
  t.ForceQuery = ref.ForceQuery;
  return t;
}

}  // namespace core::http
