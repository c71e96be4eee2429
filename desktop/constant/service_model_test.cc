/*
 * Decodes one full sample answer and a set of malformed ones, checking both the values and the
 * error text. The first test walks from the login record down to a single server entry, then feeds
 * the raw server map text back through its own decoder. The second pins the rule that one badly
 * typed member, at any depth tried here, fails the answer as a whole and is named by its full
 * path. Absent, null and zero are kept apart throughout, because callers rely on the optionals to
 * tell them from one another.
 */
#include "desktop/constant/service_model.h"

#include <gtest/gtest.h>

namespace desktop::constant {
namespace {

// Carries undeclared members at two depths ("extra" at the top, "unknown" inside a server), so
// decoding it also proves that they are skipped. Key spelling is mixed: "is_invited" for the user
// but "isExpired" in the traffic record.
const char* kAnswer = R"({
  "login_status": 0, "login_text": null, "user_status": 1, "user_text": "ok", "extra": [1, 2],
  "user": {
    "noti": "notice", "bonus": {"bonus_out": 1, "bonus_total": 2}, "code": "c", "config_id": 3, "days": 30,
    "deleted": 0, "email": "User@Example.com", "expired_date": "2027-01-31", "id": 42, "is_invited": true,
    "last_login_date": "2026-12-01", "pro": 1,
    "pro_stat": {"invited_user_count": 1, "invited_user_count_7d": 0, "pay_user_count": 0, "pay_user_count_7d": 0},
    "register_date": "2025-01-01", "stat": {"download": 1, "quota": 2, "total": 3, "upload": 4},
    "traffic": {
      "assets": {"background": {"us": "https://127.0.0.1/us.png"},
                 "button": {"us": {"title": "美国", "url": "https://127.0.0.1/usb.png"}}},
      "conf2": {"us": [{"host": "a.example", "port": 443, "uuid": "u", "servername": "s", "publicKey": "k",
                        "path": "/", "unknown": true}], "jp": []},
      "download": 1, "isExpired": 0, "maximum": 2, "total": 3, "upload": 4, "email": "e", "uuid": "x"
    }
  }
})";

TEST(ServiceModel, DecodesEveryDeclaredMember) {
  Result<LoginModel> m = DecodeLoginModel(kAnswer);
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->LoginStatus, 0);
  EXPECT_FALSE(m->LoginText);  // null is absent
  EXPECT_EQ(m->UserStatus, 1);
  ASSERT_TRUE(m->User);
  const User& u = *m->User;
  EXPECT_EQ(u.Email, "User@Example.com");
  EXPECT_EQ(u.ExpiredDate, "2027-01-31");
  EXPECT_EQ(u.IsInvited, true);
  EXPECT_EQ(u.ProStat->InvitedUserCount, 1);
  EXPECT_EQ(u.Stat->Upload, 4);
  ASSERT_TRUE(u.Traffic && u.Traffic->Conf2 && u.Traffic->Assets);
  // The lookups use at(), which throws on a missing country or an empty list instead of inserting
  // one.
  const Reality& r = u.Traffic->Conf2->at("us").at(0);
  EXPECT_EQ(r.Host, "a.example");
  EXPECT_EQ(r.Port, 443);
  EXPECT_EQ(r.PublicKey, "k");
  // A country with no servers keeps its key and maps to an empty list.
  EXPECT_TRUE(u.Traffic->Conf2->at("jp").empty());
  EXPECT_EQ(u.Traffic->Assets->Button->at("us").Title, "美国");
  // The server map as the service wrote it round-trips through the decoder.
  Result<ServerMap> again = DecodeServerMap(*u.Traffic->Conf2JSON);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("us").at(0).UUID, "u");

  Result<VerModel> v = DecodeVerModel(R"({"build": 7, "changelog": "fixes", "v": "1.4.3"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->V, "1.4.3");
}

TEST(ServiceModel, WrongTypesFailTheWholeAnswer) {
  struct Case {
    const char* json;
    const char* member;
  };
  // Each row breaks one member. 0.5 is a number but no integer, and 18446744073709551615 is an
  // integer above the int64 maximum of 9223372036854775807. List elements appear in the path by
  // index, as in "us[0]".
  const Case cases[] = {
      {R"({"login_status": "0"})", "login_status"},
      {R"({"login_status": 0.5})", "login_status"},
      {R"({"login_status": 18446744073709551615})", "login_status"},
      {R"({"login_status": 0, "login_text": 3})", "login_text"},
      {R"({"login_status": 0, "user": []})", "user"},
      {R"({"login_status": 0, "user": {"is_invited": 1}})", "user.is_invited"},
      {R"({"login_status": 0, "user": {"stat": {"quota": "big"}}})", "user.stat.quota"},
      {R"({"login_status": 0, "user": {"traffic": {"conf2": {"us": {}}}}})", "user.traffic.conf2.us"},
      {R"({"login_status": 0, "user": {"traffic": {"conf2": {"us": [{"port": "443"}]}}}})",
       "user.traffic.conf2.us[0].port"},
      {R"({"login_status": 0, "user": {"traffic": {"assets": {"background": {"us": 1}}}}})",
       "user.traffic.assets.background.us"},
      {R"({"login_status": 0, "user": {"traffic": {"assets": {"button": {"us": {"url": 5}}}}}})",
       "user.traffic.assets.button.us.url"},
  };
  for (const Case& c : cases) {
    Result<LoginModel> m = DecodeLoginModel(c.json);
    ASSERT_FALSE(m) << c.json;
    // The quotes are part of the search, so the full path has to match: an error naming
    // "user.stat" would not satisfy a row that expects "user".
    EXPECT_NE(m.error().Message().find(std::string("\"") + c.member + "\""), std::string::npos)
        << c.json << " -> " << m.error().Message();
  }
  EXPECT_FALSE(DecodeVerModel(R"({"v": 1.5})"));
  EXPECT_FALSE(DecodeLoginModel("not json"));
  // Valid JSON, but the top level has to be an object.
  EXPECT_FALSE(DecodeLoginModel("[1]"));
  // No members at all decodes (the client then refuses a missing status).
  ASSERT_TRUE(DecodeLoginModel("{}"));
  // A missing status stays empty and does not turn into 0, which is a real status value in the
  // sample above.
  EXPECT_FALSE(DecodeLoginModel("{}")->LoginStatus);
}

}  // namespace
}  // namespace desktop::constant
