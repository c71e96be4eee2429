/*
 * Turns the service's JSON answers into the model structs. Each record has a decoder that checks
 * for an object, reads its members through a Members reader and asks that reader once at the end
 * whether anything failed. Nested records are decoded by passing one decoder to another's reader,
 * along with the path so far, so an error names the exact member. Absent and null members are
 * accepted, members of the wrong type fail the whole answer, and unknown members are ignored.
 */
#include "desktop/constant/service_model.h"

#include <nlohmann/json.hpp>

namespace desktop::constant {
namespace {

using Json = nlohmann::json;

// Reads the declared members of one JSON object; the first member of the
// wrong type is kept as the error and stops further reads.
class Members {
 public:
  // Keeps a reference to obj, so the JSON value must outlive the reader.
  Members(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // Returns null for a missing member, for an explicit null and after an earlier error. The
  // readers below then leave their output untouched, which is why the decoders can read on without
  // checking each step.
  const Json* Find(const char* key) {
    if (err_ || !obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  // At the top level the path is empty and the key stands alone: "user" there, "user.traffic" one
  // level down.
  std::string PathOf(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  void Fail(const char* key, const char* want) {
    if (!err_) err_ = Error::New("member \"" + PathOf(key) + "\": want " + want);
  }
  // For an error from a nested decoder, which already carries its full path and is kept as it is.
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }

  void Int(const char* key, std::optional<int64_t>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    // The parser stores positive numbers as unsigned, so those above INT64_MAX must be refused
    // here: 9223372036854775808 would otherwise turn negative. A number with a fraction or
    // exponent, such as 5.0, is no integer either.
    if (v->is_number_integer() &&
        (!v->is_number_unsigned() || v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))) {
      out = v->get<int64_t>();
    } else {
      Fail(key, "integer");
    }
  }
  void Text(const char* key, std::optional<std::string>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Fail(key, "text");
    }
  }
  void Bool(const char* key, std::optional<bool>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    // The numbers 0 and 1 are not taken for false and true.
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Fail(key, "bool");
    }
  }
  // A nested record: decode(json, path) -> Result<T>.
  template <class T, class F>
  void Object(const char* key, std::optional<T>& out, F decode) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    // The nested decoder starts a reader of its own; its first error becomes this one's and so
    // stops the reads on this level too.
    Result<T> r = decode(*v, PathOf(key));
    if (r) {
      out = std::move(*r);
    } else {
      Fail(r.error());
    }
  }
  Error Err() const { return err_; }

 private:
  // Find returns pointers into this value, so it must not change while they are in use.
  const Json& obj_;
  std::string path_;
  Error err_;
};

// Members treats a value that is not an object as one without members. Without this check a list
// or a text in place of a record would pass as an empty record.
Error WantObject(const Json& j, const std::string& path) {
  return j.is_object() ? Error() : Error::New("member \"" + path + "\": want object");
}

Result<Reality> DecodeReality(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  Members m(j, path);
  std::optional<std::string> host, p, key, name, uuid;
  std::optional<int64_t> port;
  m.Text("host", host);
  m.Text("path", p);
  m.Int("port", port);
  m.Text("publicKey", key);
  m.Text("servername", name);
  m.Text("uuid", uuid);
  if (Error err = m.Err()) return err;
  // Unlike the records with optional fields, a missing member ends up as empty text or port 0
  // here, so later code cannot tell it from one that was sent that way.
  return Reality{host.value_or(""), p.value_or(""), port.value_or(0), key.value_or(""), name.value_or(""),
                 uuid.value_or("")};
}

// Maps each region to its list of servers: {"jp":[{...},{...}],"us":null} gives two servers for
// "jp" and an empty list for "us".
Result<ServerMap> DecodeServers(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  ServerMap out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The path is empty when the map is the whole document, as in DecodeServerMap; the region then
    // stands without a leading dot.
    const std::string region_path = path.empty() ? it.key() : path + "." + it.key();
    if (it->is_null()) {
      // Looking the key up creates an empty list, so the region stays in the map although it has
      // no servers.
      out[it.key()];
      continue;
    }
    if (!it->is_array()) return Error::New("member \"" + region_path + "\": want list");
    std::vector<Reality>& list = out[it.key()];
    for (size_t i = 0; i < it->size(); ++i) {
      // The index is part of the path, as in "user.traffic.conf2.jp[0]". One bad entry, null
      // included, fails the whole map.
      Result<Reality> r = DecodeReality((*it)[i], region_path + "[" + std::to_string(i) + "]");
      if (!r) return r.error();
      list.push_back(std::move(*r));
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> DecodeTextMap(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Here a null entry is dropped, while DecodeServers keeps such a region.
    if (it->is_null()) continue;
    if (!it->is_string()) return Error::New("member \"" + path + "." + it.key() + "\": want text");
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

Result<std::map<std::string, ButtonDetails>> DecodeButtons(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  std::map<std::string, ButtonDetails> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) continue;
    const std::string p = path + "." + it.key();
    if (Error err = WantObject(*it, p)) return err;
    // A reader for each button, so the path in an error contains the region. A button without
    // title or url is kept with those fields unset.
    Members m(*it, p);
    ButtonDetails b;
    m.Text("title", b.Title);
    m.Text("url", b.Url);
    if (Error err = m.Err()) return err;
    out[it.key()] = std::move(b);
  }
  return out;
}

// Both maps are optional, so an answer may bring only one of them or neither.
Result<Assets> DecodeAssets(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  Members m(j, path);
  Assets a;
  m.Object("background", a.Background, DecodeTextMap);
  m.Object("button", a.Button, DecodeButtons);
  if (Error err = m.Err()) return err;
  return a;
}

Result<Traffic> DecodeTraffic(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  Members m(j, path);
  Traffic t;
  m.Object("assets", t.Assets, DecodeAssets);
  m.Object("conf2", t.Conf2, DecodeServers);
  // Conf2 is set only when the member is present and decoded, which the lookup needs because a
  // const JSON value must not be indexed by a missing key. The text is made from the JSON itself,
  // so it also holds members DecodeReality does not read, with keys in alphabetical order.
  // DecodeServerMap can read it back.
  if (t.Conf2) t.Conf2JSON = j["conf2"].dump();
  m.Int("download", t.Download);
  m.Int("isExpired", t.IsExpired);
  m.Int("maximum", t.Maximum);
  m.Int("total", t.Total);
  m.Int("upload", t.Upload);
  m.Text("email", t.Email);
  m.Text("uuid", t.Uuid);
  if (Error err = m.Err()) return err;
  return t;
}

// As in the other plain records, a field left unset means the service did not send it, which is
// different from a 0 it did send.
Result<Bonus> DecodeBonus(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  Members m(j, path);
  Bonus b;
  m.Int("bonus_out", b.BonusOut);
  m.Int("bonus_total", b.BonusTotal);
  if (Error err = m.Err()) return err;
  return b;
}

Result<ProStat> DecodeProStat(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  Members m(j, path);
  ProStat s;
  m.Int("invited_user_count", s.InvitedUserCount);
  m.Int("invited_user_count_7d", s.InvitedUserCount7d);
  m.Int("pay_user_count", s.PayUserCount);
  m.Int("pay_user_count_7d", s.PayUserCount7d);
  if (Error err = m.Err()) return err;
  return s;
}

Result<Stat> DecodeStat(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  Members m(j, path);
  Stat s;
  m.Int("download", s.Download);
  m.Int("quota", s.Quota);
  m.Int("total", s.Total);
  m.Int("upload", s.Upload);
  if (Error err = m.Err()) return err;
  return s;
}

// The members are read in this order and the first failure wins: with both "bonus" and "traffic"
// damaged, the error names "bonus".
Result<User> DecodeUser(const Json& j, const std::string& path) {
  if (Error err = WantObject(j, path)) return err;
  Members m(j, path);
  User u;
  m.Text("noti", u.Noti);
  m.Object("bonus", u.Bonus, DecodeBonus);
  m.Text("code", u.Code);
  m.Int("config_id", u.ConfigId);
  m.Int("days", u.Days);
  m.Int("deleted", u.Deleted);
  m.Text("email", u.Email);
  m.Text("expired_date", u.ExpiredDate);
  m.Int("id", u.Id);
  m.Bool("is_invited", u.IsInvited);
  m.Text("last_login_date", u.LastLoginDate);
  m.Int("pro", u.Pro);
  m.Object("pro_stat", u.ProStat, DecodeProStat);
  m.Text("register_date", u.RegisterDate);
  m.Object("stat", u.Stat, DecodeStat);
  m.Object("traffic", u.Traffic, DecodeTraffic);
  if (Error err = m.Err()) return err;
  return u;
}

Result<Json> ParseObject(std::string_view text) {
  // Parsing without exceptions marks bad text as discarded; testing for that first keeps broken
  // JSON apart from valid JSON of another kind, such as a list.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New("answer is not a JSON object");
  return j;
}

}  // namespace

// A missing "login_status" is no error at this level; the login task checks for it. The parsed
// value j lives until the return, as the reader needs.
Result<LoginModel> DecodeLoginModel(std::string_view json) {
  Result<Json> j = ParseObject(json);
  if (!j) return j.error();
  Members m(*j, "");
  LoginModel l;
  m.Int("login_status", l.LoginStatus);
  m.Text("login_text", l.LoginText);
  m.Object("user", l.User, DecodeUser);
  m.Int("user_status", l.UserStatus);
  m.Text("user_text", l.UserText);
  if (Error err = m.Err()) return err;
  return l;
}

// A missing "v" stays unset, and the version check then compares with an empty text.
Result<VerModel> DecodeVerModel(std::string_view json) {
  Result<Json> j = ParseObject(json);
  if (!j) return j.error();
  Members m(*j, "");
  VerModel v;
  m.Int("build", v.Build);
  m.Text("changelog", v.Changelog);
  m.Text("v", v.V);
  if (Error err = m.Err()) return err;
  return v;
}

Result<ServerMap> DecodeServerMap(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  // The top level is the region map itself, so errors start at the region, as in "jp[0].port".
  // Valid JSON that is not an object is refused by DecodeServers.
  return DecodeServers(j, "");
}

}  // namespace desktop::constant
