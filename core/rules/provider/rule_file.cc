/*
 * Turns the bytes of a rule file into entries by walking them line by line. Text lines are trimmed
 * and handed on. For YAML, ForEachEntry first looks for a header line, then treats later lines as
 * one-item documents under that header. FastEntry answers the common shapes itself and gives up
 * with nullopt on the rest, which go through yaml-cpp in DecodeRulePayload, so both paths must
 * give the same entry for a line.
 */
#include "core/rules/provider/rule_file.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

namespace core::rules::provider {

const Error ErrNoPayloadField = Error::New("file must have a `payload` field");

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

Error ListInto(const YAML::Node& n, std::vector<std::string>* out) {
  if (!n || n.IsNull()) return Error();
  if (!n.IsSequence()) return Error::New("yaml: cannot unmarshal into a list of texts");
  for (const YAML::Node& item : n) {
    if (item.IsNull()) {
      out->emplace_back();
    } else if (item.IsScalar()) {
      // Scalar() is the untyped source text: 123 gives "123" and true gives "true", just as
      // FastEntry takes them.
      out->push_back(item.Scalar());
    } else {
      return Error::New("yaml: cannot unmarshal into a text");
    }
  }
  return Error();
}

// The rest of an item line after its value: blanks, then nothing or a comment.
bool OnlyComment(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  if (i == rest.size()) return true;
  // A # opens a comment only after a blank. In c.com#d it belongs to the value, so FastEntry gives
  // up there and yaml-cpp decides.
  return i > 0 && rest[i] == '#';
}

bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '+' || c == '/' || c == ':' || c == ',' || c == '*' || c == '=' || c == '@';
}

// Narrower than PlainChar, because some characters are plain only inside a value: a leading * is
// an alias, a leading - can open a nested list, and @ is reserved.
bool PlainStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '_' || c == '/';
}

// Texts a plain scalar turns into a null or that the reader types itself.
bool SpecialPlain(std::string_view v) {
  return v == "~" || v == "null" || v == "Null" || v == "NULL" || v == "<<" || v == "=";
}

// The header lines the fast path knows: "payload:" or "rules:" at column 0,
// blanks and a comment allowed behind.
enum class HeaderKey { None, Payload, Rules };

HeaderKey KnownHeader(std::string_view header) {
  if (header.ends_with('\n')) header.remove_suffix(1);
  if (header.ends_with('\r')) header.remove_suffix(1);
  HeaderKey key = HeaderKey::None;
  if (header.starts_with("payload:")) {
    key = HeaderKey::Payload;
    header.remove_prefix(8);
  } else if (header.starts_with("rules:")) {
    key = HeaderKey::Rules;
    header.remove_prefix(6);
  } else {
    return HeaderKey::None;
  }
  // The header "payload: &a" leaves " &a", which is no comment, so the result is None and
  // FastEntry answers no line under it.
  if (header.empty() || OnlyComment(header)) return key;
  return HeaderKey::None;
}

}  // namespace

Result<RulePayload> DecodeRulePayload(std::string_view doc) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(doc));
  } catch (const YAML::DeepRecursion&) {
    // DeepRecursion derives from YAML::Exception, so its handler has to stand before the general
    // one.
    return Error::New("yaml: nesting too deep");  // yaml-cpp says "bad file"
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  RulePayload out;
  if (!root || root.IsNull()) return out;
  if (!root.IsMap()) return Error::New("yaml: cannot unmarshal into the rule file record");
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    Error err;
    if (key == "payload") {
      // The list of a repeated key replaces the earlier one instead of adding to it.
      out.Payload.clear();
      err = ListInto(kv.second, &out.Payload);
    } else if (key == "rules") {
      out.Rules.clear();
      err = ListInto(kv.second, &out.Rules);
    }
    if (err) return err;
  }
  return out;
}

std::optional<std::string> FastEntry(std::string_view header, std::string_view line) {
  if (KnownHeader(header) == HeaderKey::None) return std::nullopt;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "- ") return std::nullopt;
  i += 2;
  while (i < line.size() && line[i] == ' ') ++i;
  std::string_view v = line.substr(i);
  if (v.empty()) return std::nullopt;
  // Tabs, other control characters and non-ASCII bytes are left to yaml-cpp, so the checks below
  // deal with printable ASCII alone.
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  const char q = v.front();
  if (q == '\'' || q == '"') {
    const size_t end = v.find(q, 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = v.substr(1, end - 1);
    // '' inside single quotes and escapes inside double quotes: the reader's job.
    if (q == '\'' && end + 1 < v.size() && v[end + 1] == '\'') return std::nullopt;
    if (q == '"' && text.find('\\') != std::string_view::npos) return std::nullopt;
    if (!OnlyComment(v.substr(end + 1))) return std::nullopt;
    return std::string(text);
  }
  if (!PlainStart(q)) return std::nullopt;
  size_t n = 0;
  while (n < v.size() && PlainChar(v[n])) ++n;
  std::string_view text = v.substr(0, n);
  // For "DOMAIN, a.com" the scan stops at the blank with n = 7; the rest is neither empty nor a
  // comment, so yaml-cpp gets the line.
  if (!OnlyComment(v.substr(n))) return std::nullopt;
  // text holds at least one character, since whatever PlainStart accepts PlainChar accepts too, so
  // back() is valid. A colon at the end, as in "- a:", would make the item a map.
  if (text.back() == ':' || SpecialPlain(text)) return std::nullopt;
  return std::string(text);
}

Error ForEachEntry(std::string_view bytes, constant::provider::RuleFormat format,
                   const std::function<void(std::string_view entry)>& insert) {
  using constant::provider::RuleFormat;
  std::string header;  // with its line end; empty until found
  std::string doc;
  // Starts true so that empty input, which never enters the loop, ends without an error.
  bool lastHasEnd = true;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    std::string_view line = nl == std::string_view::npos ? bytes : bytes.substr(0, nl + 1);
    lastHasEnd = nl != std::string_view::npos;
    bytes.remove_prefix(line.size());

    const std::string_view trimmed = TrimBlanks(line);
    if (format == RuleFormat::TextRule) {
      if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
      insert(trimmed);
      continue;
    }
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    // The first header found stays in force to the end of the file. A later "  other: 1" decodes
    // to no list and is skipped, and the items after it still count.
    if (header.empty()) {
      doc.assign(line);
      // The added item tells a header from other lines: "payload:" with its line end now decodes
      // to a list of one empty text. Without a line end both land on one line, which is not valid
      // YAML, so the header stays empty.
      doc += "  - ''";
      Result<RulePayload> r = DecodeRulePayload(doc);
      if (r.ok() && (!r->Payload.empty() || !r->Rules.empty())) header.assign(line);
      continue;
    }
    if (std::optional<std::string> fast = FastEntry(header, line)) {
      if (!fast->empty()) insert(*fast);
      continue;
    }
    doc.assign(header);
    doc.append(line);
    Result<RulePayload> r = DecodeRulePayload(doc);
    // A bad line costs only itself: "- a: b" is a map and fails to decode, and the loop goes on.
    if (!r.ok()) continue;
    std::string entry;
    if (!r->Rules.empty()) entry = r->Rules.front();
    if (!r->Payload.empty()) entry = r->Payload.front();
    // entry dies with this iteration, so insert must copy whatever it wants to keep.
    if (!entry.empty()) insert(entry);
  }
  if (format == RuleFormat::YamlRule && !lastHasEnd && header.empty()) return ErrNoPayloadField;
  return Error();
}

}  // namespace core::rules::provider
