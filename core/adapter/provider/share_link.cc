/*
 * Turns the text of a subscription into proxy entries. ConvertsV2Ray tries the whole input as
 * base64, falls back to the raw text, and gives the result to a fresh Converter, which cuts it
 * into lines and picks a method by scheme. That method parses its link, fills one cfg::Map and
 * appends it through Add; an early return drops the link and the run goes on. All links of a run
 * share one name table, so the moment a method takes its name decides how later duplicates are
 * numbered. The vless links and the URL form of vmess get their common keys from handleVShareLink.
 */
#include "core/adapter/provider/share_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/common/convert/user_agents.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/fastrand.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/core/method.h"

namespace core::adapter::provider {
namespace {

using Json = nlohmann::ordered_json;

// The inner cast matters: std::tolower is undefined for negative values, which a signed char gives
// for bytes above 0x7F.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test comes first because the subtraction would otherwise wrap around and substr would
// throw. With the suffix "tls" both "tls" and "xtls" match.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Sets key, replacing an earlier value of it.
void Set(cfg::Map& m, std::string_view key, cfg::Value v) {
  // A replaced value stays at the key's old position, so a default can be written early and
  // overridden later, as VmessJson does with "tls".
  for (cfg::MapEntry& e : m) {
    if (e.key.IsString() && e.key.AsString() == key) {
      e.value = std::move(v);
      return;
    }
  }
  m.push_back({cfg::Value(key), std::move(v)});
}

// Gives at least one piece: "" becomes one empty text, "h3,spdy" two pieces, and "h3," a piece
// followed by an empty one. Callers that want no list for an empty value must test for that first.
cfg::List Split(std::string_view s, char sep) {
  cfg::List out;
  for (;;) {
    const size_t at = s.find(sep);
    // When no separator is left, at is npos and substr takes the whole rest, so the last piece is
    // stored before the return.
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s = s.substr(at + 1);
  }
}

cfg::List OneText(std::string_view s) { return cfg::List{cfg::Value(s)}; }

// "1", "t", "T", "TRUE", "true", "True" are true; anything else is false.
bool BoolWord(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Each call draws again, so converting the same link twice can give different headers; comparisons
// have to allow for that.
std::string_view RandomUserAgent() { return convert::kUserAgents[utils::FastRandN(convert::kUserAgents.size())]; }

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Decodes, and on a fault keeps what was decoded before it.
std::string DecodeOrPrefix(std::string_view s, utils::Base64Encoding enc) {
  return Text(utils::DecodeBase64Prefix(s, enc).bytes);
}

// All or nothing, unlike DecodeOrPrefix: one bad character anywhere gives nullopt and the part
// decoded before it is thrown away.
std::optional<std::string> Decode(std::string_view s, utils::Base64Encoding enc) {
  utils::Base64Prefix r = utils::DecodeBase64Prefix(s, enc);
  if (!r.ok) return std::nullopt;
  return Text(r.bytes);
}

// A decimal integer with an optional sign.
Result<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return Error::New(fmt::format("parsing \"{}\": invalid syntax", s));
  uint64_t v = 0;
  // The largest magnitude allowed: 2^63 for a negative number, 2^63 - 1 otherwise, since the
  // signed range reaches one further below zero.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // Overflow is remembered instead of returned at once, so the remaining characters are still
  // checked and a long digit run ending in a letter reports invalid syntax, not a range error.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::New(fmt::format("parsing \"{}\": invalid syntax", s));
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without computing it. With the positive limit 9223372036854775807
    // and v = 922337203685477580, d = 7 gives a bound equal to v and passes, while d = 8 gives
    // 922337203685477579 and overflows.
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return Error::New(fmt::format("parsing \"{}\": value out of range", s));
  // Negating while still unsigned avoids signed overflow: for v = 2^63 the difference is again
  // 2^63, which converts to the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The line with the user information left out: the text between "://" and
// the last "@" before the fragment, so a credential that holds "/", "?" or
// "@" unescaped (and was not taken as user information) stays out too.
std::string WithoutUserInfo(std::string_view line) {
  const size_t start = line.find("://");
  if (start == std::string_view::npos) return std::string(line);
  const size_t from = start + 3;
  // Without a fragment find gives npos, and min turns that into the end of the line. An "@" inside
  // the fragment is thus never taken for the end of the credential.
  const size_t end = std::min(line.find('#', from), line.size());
  const size_t at = line.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, from)) + std::string(line.substr(from + at));
}

// JSON members as the JSON reader types them: numbers become floating point.
cfg::Value FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return cfg::Value(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers take this path too, so a port 443 becomes 443.0, and whole numbers beyond 2^53
      // may be rounded.
      return cfg::Value(j.get<double>());
    case Json::value_t::string:
      return cfg::Value(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      cfg::List l;
      l.reserve(j.size());
      for (const Json& e : j) l.push_back(FromJson(e));
      return cfg::Value(std::move(l));
    }
    case Json::value_t::object: {
      cfg::Map m;
      m.reserve(j.size());
      // Json is the ordered variant, so members arrive in the order of the text, not sorted by
      // key.
      for (auto it = j.begin(); it != j.end(); ++it) m.push_back({cfg::Value(it.key()), FromJson(it.value())});
      return cfg::Value(std::move(m));
    }
    default:
      return cfg::Value();
  }
}

// Meant for one subscription: Run moves the entries out but leaves the name counts behind, so a
// second Run on the same object would go on numbering from the first. The views it works on point
// into the caller's text, which must outlive the call.
class Converter {
 public:
  std::vector<cfg::Map> Run(std::string_view text) {
    names_.reserve(200);
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // The npos case needs its own branch: nl + 1 would wrap to 0 and the loop would read the
      // same last line forever.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      const size_t sep = line.find("://");
      if (sep == std::string_view::npos) continue;
      // Lower case is used for the choice of method and for the "type" of vless and vmess entries;
      // the line itself is passed on as written, because base64 and credentials depend on case.
      const std::string scheme = Lower(line.substr(0, sep));
      const std::string_view body = line.substr(sep + 3);
      if (scheme == "ss") {
        Ss(line);
      } else if (scheme == "ssr") {
        Ssr(body);
      } else if (scheme == "tuic") {
        Tuic(line);
      } else if (scheme == "vless") {
        Vless(line, scheme);
      } else if (scheme == "vmess") {
        Vmess(line, body, scheme);
      } else if (scheme == "trojan") {
        Trojan(line);
      } else if (scheme == "hysteria") {
        Hysteria(line);
      }
    }
    // The explicit move is needed because out_ is a member; returning it plainly would copy all
    // entries.
    return std::move(out_);
  }

 private:
  void Add(cfg::Map entry) { out_.push_back(std::move(entry)); }

  void Ss(std::string_view line) {
    Result<http::URL> u = http::ParseLinkURL(line);
    if (!u.ok()) return;
    // Taken before the remaining checks, so a link dropped further down still uses up a number. It
    // also has to precede the second parse, which replaces u and with it the outer fragment.
    const std::string name = uniqueName(names_, u->Fragment);
    // No port means the older form, where everything before "#" is base64 of
    // "cipher:password@host:port" and so lands in the host name. Just the unpadded alphabet is
    // accepted here. From here on user, host and query come from the decoded link.
    if (u->Port().empty()) {
      std::optional<std::string> inner = Decode(u->Hostname(), utils::kRawStdEncoding);
      if (!inner) return;
      Result<http::URL> again = http::ParseLinkURL("ss://" + *inner);
      if (!again.ok()) return;
      u = std::move(again);
    }
    std::string cipher = u->User, password = u->Password;
    // Without a plain "user:password" pair the user part is base64 of "cipher:password". The
    // unpadded URL-safe alphabet must decode it completely; failing that, the padded standard one
    // is used as far as it goes, so plain holds a text afterwards.
    if (!u->HasPassword) {
      std::optional<std::string> plain = Decode(u->User, utils::kRawURLEncoding);
      if (!plain) plain = DecodeOrPrefix(u->User, utils::kStdEncoding);
      const size_t colon = plain->find(':');
      if (colon == std::string::npos) return;
      cipher = plain->substr(0, colon);
      password = plain->substr(colon + 1);
      // The method is created merely to see whether the decoded cipher is usable. If not, the
      // standard unpadded alphabet gets a try, and its result is not tested again: an unknown
      // cipher still reaches the entry.
      if (!transport::shadowsocks::CreateMethod(cipher, password).ok()) {
        const std::string again = DecodeOrPrefix(u->User, utils::kRawStdEncoding);
        const size_t c = again.find(':');
        cipher = again.substr(0, c);
        password = c == std::string::npos ? std::string() : again.substr(c + 1);
      }
    }
    const http::Query q = http::ParseQuery(u->RawQuery);
    cfg::Map e;
    Set(e, "name", name);
    Set(e, "type", "ss");
    Set(e, "server", u->Hostname());
    Set(e, "port", u->Port());
    Set(e, "cipher", cipher);
    Set(e, "password", password);
    Set(e, "udp", true);
    // Each key accepts one exact spelling: "udp-over-tcp=1" or "uot=true" leaves the option out.
    if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") Set(e, "udp-over-tcp", true);
    const std::string_view plugin = q.Get("plugin");
    if (plugin.find("obfs") != std::string_view::npos) {
      // Pieces are taken by position, as in "obfs-local;obfs=tls;obfs-host=example.com".
      const cfg::List pieces = Split(plugin, ';');
      if (pieces.size() < 3) return;
      const std::string& mode = pieces[1].AsString();
      const std::string& host = pieces[2].AsString();
      // Guards the two cuts below, which drop the 5 characters of "obfs=" and the 10 of
      // "obfs-host="; substr would throw on a shorter text. The prefixes are counted, not
      // compared.
      if (mode.size() < 5 || host.size() < 10) return;
      Set(e, "plugin", "obfs");
      Set(e, "plugin-opts", cfg::Map{{"mode", mode.substr(5)}, {"host", host.substr(10)}});
    }
    Add(std::move(e));
  }

  // The decoded body reads server:port:protocol:cipher:obfs:password/?params, with the password
  // and the parameter values in base64 once more. The name is taken after the last check that can
  // drop the link, so a bad ssr link uses up no number.
  void Ssr(std::string_view body) {
    std::optional<std::string> plain = Decode(body, utils::kRawStdEncoding);
    if (!plain) return;
    const size_t params_at = plain->find("/?");
    if (params_at == std::string::npos) return;
    const cfg::List parts = Split(std::string_view(*plain).substr(0, params_at), ':');
    // Exactly six, so a server that itself contains ":" gives too many parts and drops the link.
    if (parts.size() != 6) return;
    const std::string password =
        Decode(urlSafe(parts[5].AsString()), utils::kRawURLEncoding).value_or(std::string());
    bool ok = false;
    // The alphabet is changed before the query is parsed, because "+" in a query conventionally
    // stands for a space and would spoil the base64 values.
    const http::Query q = http::ParseQuery(urlSafe(std::string_view(*plain).substr(params_at + 2)), &ok);
    if (!ok) return;
    const auto param = [&q](std::string_view key) {
      return Decode(q.Get(key), utils::kRawURLEncoding).value_or(std::string());
    };
    const std::string obfs_param = param("obfsparam"), protocol_param = param("protoparam");
    cfg::Map e;
    Set(e, "name", uniqueName(names_, param("remarks")));
    Set(e, "type", "ssr");
    Set(e, "server", parts[0]);
    Set(e, "port", parts[1]);
    Set(e, "cipher", parts[3]);
    Set(e, "obfs", parts[4]);
    Set(e, "protocol", parts[2]);
    Set(e, "password", password);
    Set(e, "udp", true);
    if (!obfs_param.empty()) Set(e, "obfs-param", obfs_param);
    if (!protocol_param.empty()) Set(e, "protocol-param", protocol_param);
    Add(std::move(e));
  }

  void Tuic(std::string_view line) {
    Result<http::URL> u = http::ParseLinkURL(line);
    if (!u.ok()) return;
    const http::Query q = http::ParseQuery(u->RawQuery);
    cfg::Map e;
    Set(e, "name", uniqueName(names_, u->Fragment));
    Set(e, "type", "tuic");
    Set(e, "server", u->Hostname());
    Set(e, "port", u->Port());
    Set(e, "udp", true);
    // The two credential forms differ by the ":" alone: "uuid:password" fills two keys, a lone
    // user part is a token.
    if (u->HasPassword) {
      Set(e, "uuid", u->User);
      Set(e, "password", u->Password);
    } else {
      Set(e, "token", u->User);
    }
    if (std::string_view cc = q.Get("congestion_control"); !cc.empty()) Set(e, "congestion-controller", cc);
    if (std::string_view alpn = q.Get("alpn"); !alpn.empty()) Set(e, "alpn", Split(alpn, ','));
    if (std::string_view sni = q.Get("sni"); !sni.empty()) Set(e, "sni", sni);
    if (q.Get("disable_sni") == "1") Set(e, "disable-sni", true);
    if (std::string_view mode = q.Get("udp_relay_mode"); !mode.empty()) Set(e, "udp-relay-mode", mode);
    Add(std::move(e));
  }

  // Fills the shared part; logs and returns false when the link is skipped.
  bool VShare(std::string_view line, const http::URL& u, std::string_view scheme, cfg::Map& e) {
    if (Error err = handleVShareLink(names_, u, scheme, e)) {
      log::Warnln("error:{} line:{}", err.Message(), WithoutUserInfo(line));
      return false;
    }
    return true;
  }

  void Vless(std::string_view line, std::string_view scheme) {
    Result<http::URL> u = http::ParseLinkURL(line);
    if (!u.ok()) return;
    cfg::Map e;
    if (!VShare(line, *u, scheme, e)) return;
    const http::Query q = http::ParseQuery(u->RawQuery);
    if (std::string_view flow = q.Get("flow"); !flow.empty()) Set(e, "flow", Lower(flow));
    Add(std::move(e));
  }

  void Vmess(std::string_view line, std::string_view body, std::string_view scheme) {
    Result<std::string> plain = tryDecodeBase64(body);
    if (!plain.ok()) {
      Result<http::URL> u = http::ParseLinkURL(line);
      if (!u.ok()) return;
      cfg::Map e;
      if (!VShare(line, *u, scheme, e)) return;
      Set(e, "alterId", 0);
      const http::Query q = http::ParseQuery(u->RawQuery);
      const std::string_view encryption = q.Get("encryption");
      Set(e, "cipher", encryption.empty() ? std::string_view("auto") : encryption);
      Add(std::move(e));
      return;
    }
    VmessJson(*plain);
  }

  void VmessJson(const std::string& text) {
    // The last argument turns exceptions off; malformed text comes back as a discarded value and
    // is tested on the next line.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    const auto member = [&j](const char* key) -> const Json* {
      auto it = j.find(key);
      return it == j.end() ? nullptr : &*it;
    };
    const auto value = [&member](const char* key) { return member(key) ? FromJson(*member(key)) : cfg::Value(); };
    const auto text_of = [&member](const char* key) -> std::optional<std::string> {
      const Json* m = member(key);
      if (!m || !m->is_string()) return std::nullopt;
      return m->get<std::string>();
    };
    // Present and not the empty text.
    const auto used = [&member](const char* key) {
      const Json* m = member(key);
      return m && !m->is_null() && !(m->is_string() && m->get_ref<const std::string&>().empty());
    };
    const std::optional<std::string> ps = text_of("ps");
    if (!ps) return;
    cfg::Map e;
    Set(e, "name", uniqueName(names_, *ps));
    Set(e, "type", "vmess");
    Set(e, "server", value("add"));
    Set(e, "port", value("port"));
    Set(e, "uuid", value("id"));
    const Json* aid = member("aid");
    // Other types pass through: the text "0" stays a text and the number 4 becomes 4.0.
    Set(e, "alterId", aid && !aid->is_null() ? FromJson(*aid) : cfg::Value(0));
    Set(e, "udp", true);
    Set(e, "xudp", true);
    Set(e, "tls", false);
    Set(e, "skip-cert-verify", false);
    Set(e, "cipher", used("scy") ? value("scy") : cfg::Value("auto"));
    if (used("sni")) Set(e, "servername", value("sni"));

    std::string network = Lower(text_of("net").value_or(std::string()));
    // The header type decides first, so "http" in "net" alone means h2, while "type":"http" gives
    // http whatever "net" says.
    if (text_of("type") == std::optional<std::string>("http")) {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    Set(e, "network", network);

    const std::optional<std::string> tls = text_of("tls");
    if (tls && EndsWith(Lower(*tls), "tls")) Set(e, "tls", true);
    // Depends on "tls" being a text at all, not on its value: with "tls":"none" the list is still
    // written.
    if (const std::optional<std::string> alpn = text_of("alpn"); tls && alpn && !alpn->empty()) {
      Set(e, "alpn", Split(*alpn, ','));
    }

    // "host" and "path" where a text is taken; a used one of another type
    // skips the link.
    const bool host_used = used("host"), path_used = used("path");
    const std::optional<std::string> host = text_of("host"), path = text_of("path");
    if (network == "h2") {
      // After this test a used host is known to be a text, which makes the dereference below
      // valid. The path is not tested because it is passed on with whatever type it has.
      if (host_used && !host) return;
      cfg::Map headers;
      if (host_used) headers.push_back({"Host", OneText(*host)});
      Set(e, "h2-opts", cfg::Map{{"path", value("path")}, {"headers", std::move(headers)}});
    } else if (network == "ws") {
      if ((host_used && !host) || (path_used && !path)) return;
      cfg::Map headers;
      // A single text here, whereas the h2 and http options carry Host as a list.
      if (host_used) headers.push_back({"Host", *host});
      Set(e, "ws-opts", cfg::Map{{"path", path_used ? *path : std::string("/")}, {"headers", std::move(headers)}});
    } else if (network == "grpc") {
      Set(e, "grpc-opts", cfg::Map{{"grpc-service-name", value("path")}});
    } else if (network == "http") {
      if ((host_used && !host) || (path_used && !path)) return;
      cfg::Map headers;
      if (host_used) headers.push_back({"Host", OneText(*host)});
      Set(e, "http-opts",
          cfg::Map{{"path", OneText(path_used ? *path : std::string("/"))}, {"headers", std::move(headers)}});
    }
    Add(std::move(e));
  }

  void Trojan(std::string_view line) {
    Result<http::URL> u = http::ParseLinkURL(line);
    if (!u.ok()) return;
    const http::Query q = http::ParseQuery(u->RawQuery);
    cfg::Map e;
    Set(e, "name", uniqueName(names_, u->Fragment));
    Set(e, "type", "trojan");
    Set(e, "server", u->Hostname());
    Set(e, "port", u->Port());
    // A link without user part is kept, with an empty password.
    Set(e, "password", u->User);
    Set(e, "udp", true);
    Set(e, "skip-cert-verify", BoolWord(q.Get("allowInsecure")));
    if (std::string_view sni = q.Get("sni"); !sni.empty()) Set(e, "sni", sni);
    if (std::string_view alpn = q.Get("alpn"); !alpn.empty()) Set(e, "alpn", Split(alpn, ','));
    if (const std::string network = Lower(q.Get("type")); !network.empty()) {
      Set(e, "network", network);
      if (network == "ws") {
        Set(e, "ws-opts",
            cfg::Map{{"path", q.Get("path")}, {"headers", cfg::Map{{"User-Agent", RandomUserAgent()}}}});
      } else if (network == "grpc") {
        Set(e, "grpc-opts", cfg::Map{{"grpc-service-name", q.Get("serviceName")}});
      }
    }
    const std::string_view fp = q.Get("fp");
    Set(e, "client-fingerprint", fp.empty() ? std::string_view("chrome") : fp);
    Add(std::move(e));
  }

  void Hysteria(std::string_view line) {
    Result<http::URL> u = http::ParseLinkURL(line);
    if (!u.ok()) return;
    const http::Query q = http::ParseQuery(u->RawQuery);
    // The first key wins when it is not empty: "up=1&upmbps=2" gives 1.
    const auto either = [&q](std::string_view a, std::string_view b) { return q.Get(a).empty() ? q.Get(b) : q.Get(a); };
    cfg::Map e;
    Set(e, "name", uniqueName(names_, u->Fragment));
    Set(e, "type", "hysteria");
    Set(e, "server", u->Hostname());
    Set(e, "port", u->Port());
    Set(e, "sni", q.Get("peer"));
    Set(e, "obfs", q.Get("obfs"));
    if (std::string_view alpn = q.Get("alpn"); !alpn.empty()) Set(e, "alpn", Split(alpn, ','));
    Set(e, "auth_str", q.Get("auth"));
    Set(e, "protocol", q.Get("protocol"));
    Set(e, "up", either("up", "upmbps"));
    Set(e, "down", either("down", "downmbps"));
    Set(e, "skip-cert-verify", BoolWord(q.Get("insecure")));
    Add(std::move(e));
  }

  // One table across all schemes, so a trojan and a tuic link with the same fragment still get
  // different names.
  NameTable names_;
  std::vector<cfg::Map> out_;
};

}  // namespace

std::string uniqueName(NameTable& names, const std::string& name) {
  // The stored number counts repeats, starting at 0 for the first use. Two digits are a minimum
  // width, so the hundredth repeat of "A" is "A-100".
  auto [it, fresh] = names.try_emplace(name, 0);
  if (fresh) return name;
  ++it->second;
  return fmt::format("{}-{:02d}", name, it->second);
}

Result<std::string> tryDecodeBase64(std::string_view text) {
  // Padding characters are a fault in this alphabet, so padded text moves on to the next line.
  // Text whose byte count divides by three has no padding and is settled here.
  if (utils::Base64Prefix r = utils::DecodeBase64Prefix(text, utils::kRawStdEncoding); r.ok) return Text(r.bytes);
  if (utils::Base64Prefix r = utils::DecodeBase64Prefix(text, utils::kStdEncoding); r.ok) return Text(r.bytes);
  return Error::New("illegal base64 data");
}

std::string urlSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Error handleVShareLink(NameTable& names, const http::URL& url, std::string_view scheme, cfg::Map& entry) {
  // Comes before the host and port checks on purpose of numbering: a link that fails below has
  // still used its name. Any error leaves the entry partly filled.
  Set(entry, "name", uniqueName(names, url.Fragment));
  const std::string host = url.Hostname(), port = url.Port();
  if (host.empty()) return Error::New("url host name is empty");
  if (port.empty()) return Error::New("url port is empty");
  const http::Query q = http::ParseQuery(url.RawQuery);
  Set(entry, "type", scheme);
  Set(entry, "server", host);
  Set(entry, "port", port);
  Set(entry, "uuid", url.User);
  Set(entry, "udp", true);

  const std::string security = Lower(q.Get("security"));
  if (EndsWith(security, "tls") || security == "reality") {
    Set(entry, "tls", true);
    const std::string_view fp = q.Get("fp");
    Set(entry, "client-fingerprint", fp.empty() ? std::string_view("chrome") : fp);
    if (std::string_view alpn = q.Get("alpn"); !alpn.empty()) Set(entry, "alpn", Split(alpn, ','));
  }
  // Like the reality options below, this follows the query alone and is written whatever
  // "security" says.
  if (std::string_view sni = q.Get("sni"); !sni.empty()) Set(entry, "servername", sni);
  if (std::string_view pbk = q.Get("pbk"); !pbk.empty()) {
    Set(entry, "reality-opts", cfg::Map{{"public-key", pbk}, {"short-id", q.Get("sid")}});
  }
  const std::string_view packet_encoding = q.Get("packetEncoding");
  // Three outcomes: "packet" sets packet-addr, "none" sets neither key, and anything else,
  // including an absent parameter, sets xudp.
  if (packet_encoding == "packet") {
    Set(entry, "packet-addr", true);
  } else if (packet_encoding != "none") {
    Set(entry, "xudp", true);
  }

  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  const std::string header_type = Lower(q.Get("headerType"));
  // Same rule as in VmessJson: the header type "http" selects http, while "type=http" without it
  // becomes h2, for which no option block is written here.
  if (header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  Set(entry, "network", network);

  const std::string_view path = q.Get("path"), host_header = q.Get("host");
  if (network == "ws") {
    cfg::Map ws{{"path", path},
                {"headers", cfg::Map{{"User-Agent", RandomUserAgent()}, {"Host", host_header}}}};
    if (std::string_view ed = q.Get("ed"); !ed.empty()) {
      Result<int64_t> n = ParseDecimal(ed);
      // A malformed number such as "2k" fails the whole link instead of just losing the option.
      if (!n.ok()) return Error::New(fmt::format("bad WebSocket max early data size: {}", n.error().Message()));
      ws.push_back({"max-early-data", *n});
    }
    if (std::string_view eh = q.Get("eh"); !eh.empty()) ws.push_back({"early-data-header-name", eh});
    Set(entry, "ws-opts", std::move(ws));
  } else if ((network == "tcp" && header_type != "none") || network == "http") {
    // The HTTP/1.1 disguise: its options are those of the "http" network,
    // which a header type "http" selects.
    cfg::Map http{{"path", OneText(path.empty() ? std::string_view("/") : path)}};
    if (std::string_view method = q.Get("method"); !method.empty()) http.push_back({"method", method});
    cfg::Map headers;
    if (!host_header.empty()) headers.push_back({"Host", OneText(host_header)});
    http.push_back({"headers", std::move(headers)});
    Set(entry, "http-opts", std::move(http));
  } else if (network == "grpc") {
    Set(entry, "grpc-opts", cfg::Map{{"grpc-service-name", q.Get("serviceName")}});
  }
  return Error();
}

Result<std::vector<cfg::Map>> ConvertsV2Ray(std::string_view buf) {
  Result<std::string> decoded = tryDecodeBase64(buf);
  // A plain list of links contains ":" and so fails both decodings, which leaves buf itself to be
  // read. The decoded text must stay alive during Run, since the lines are views into it.
  std::vector<cfg::Map> entries = Converter().Run(decoded.ok() ? std::string_view(*decoded) : buf);
  if (entries.empty()) return Error::New("convert v2ray subscribe error: format invalid");
  return entries;
}

Result<std::vector<cfg::Map>> ConvertsV2Ray(std::span<const uint8_t> buf) {
  return ConvertsV2Ray(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace core::adapter::provider
