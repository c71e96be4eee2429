/*
 * Checks the encrypted key-value store from two sides: through its getters and setters, and
 * through the raw LevelDB bytes under them. The store tests work in temporary folders and close a
 * store before opening the same path again, since LevelDB lets one handle hold a folder at a time.
 * The getter table, the writer and the expected values share one order, so the loops pair them by
 * index. Getters report trouble as a line on standard output and fall back to a default, which is
 * why many reads run under a stdout capture.
 */
#include "desktop/constant/database.h"

#include <fmt/format.h>
#include <leveldb/db.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/constant/settings.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace desktop::constant {
namespace {

const std::string kKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2";  // 32 bytes
const std::string kOtherKey = "ffffffff-eeee-dddd-cccc-bbbbbbbb";

std::unique_ptr<DataBase> OpenStore(const std::string& path, const std::string& key = kKey) {
  Result<std::unique_ptr<DataBase>> db = DataBase::Open(path, key);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

// The raw stored bytes of a key, read with LevelDB directly.
std::string RawValue(const std::string& path, std::string_view key) {
  leveldb::DB* db = nullptr;
  EXPECT_TRUE(leveldb::DB::Open(leveldb::Options(), path, &db).ok());
  std::string v;
  EXPECT_TRUE(db->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &v).ok());
  delete db;
  return v;
}

// Bypasses sealing, so value lands in the store byte for byte. The ASSERT leaves this helper only,
// not the calling test, and needs a void return type.
void PutRaw(const std::string& path, std::string_view key, const std::string& value) {
  leveldb::DB* db = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), path, &db).ok());
  EXPECT_TRUE(db->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()), value).ok());
  delete db;
}

struct Getter {
  std::string name;  // as the lines spell it
  std::function<std::string(DataBase&)> get;
  std::string fallback;
};

// The first seven entries are those Logout clears, and a test counts on that position.
const std::vector<Getter>& Getters() {
  static const std::vector<Getter> g = {
      {"ExpiredDate", [](DataBase& d) { return d.ExpiredDate(); }, ""},
      {"LoginStatus", [](DataBase& d) { return std::to_string(d.LoginStatus()); }, "5"},
      {"Email", [](DataBase& d) { return d.Email(); }, ""},
      {"Region", [](DataBase& d) { return d.Region(); }, ""},
      {"Config", [](DataBase& d) { return d.Config(); }, ""},
      {"UserStatus", [](DataBase& d) { return std::to_string(d.UserStatus()); }, "5"},
      {"VPNMode", [](DataBase& d) { return std::to_string(d.VPNMode()); }, "5"},
      {"BackgroundImg", [](DataBase& d) { return d.BackgroundImg(); }, ""},
      {"ButtonImg", [](DataBase& d) { return d.ButtonImg(); }, ""},
      {"notification", [](DataBase& d) { return d.Notification(); }, ""},
  };
  return g;
}

// The integers 0, 2 and 1 differ from the default 5 and no text is empty, so a read that fell back
// to its default cannot pass for a stored one.
void WriteAll(DataBase& db) {
  db.SetExpiredDate("2027-01-31 23:59:59");
  db.SetLoginStatus(0);
  db.SetEmail("user@example.com");
  db.SetRegion("US");
  db.SetConfig(R"({"us":[{"host":"a.example","port":443}]})");
  db.SetUserStatus(2);
  db.SetVPNMode(1);
  db.SetBackgroundImg(R"({"us":"http://127.0.0.1/us.png"})");
  db.SetButtonImg(R"({"us":{"title":"美国","url":"http://127.0.0.1/b.png"}})");
  db.SetNotification("维护通知");
}

const std::vector<std::string> kWritten = {"2027-01-31 23:59:59",
                                           "0",
                                           "user@example.com",
                                           "US",
                                           R"({"us":[{"host":"a.example","port":443}]})",
                                           "2",
                                           "1",
                                           R"({"us":"http://127.0.0.1/us.png"})",
                                           R"({"us":{"title":"美国","url":"http://127.0.0.1/b.png"}})",
                                           "维护通知"};

TEST(DataBase, FreshStoreReadsDefaultsWithOneLineEach) {
  core::test::TempDir dir;
  auto db = OpenStore(dir.Path() + "/config");
  ASSERT_TRUE(db);
  for (const Getter& g : Getters()) {
    SCOPED_TRACE(g.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(g.get(*db), g.fallback);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(g.name + " Get Error: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST(DataBase, RecordsSurviveReopenAndLogoutKeepsThePictures) {
  core::test::TempDir dir;
  const std::string path = dir.Path() + "/config";
  {
    // The scope ends the first handle before the path is opened again, so the values below come
    // from the files and not from the object that wrote them.
    auto db = OpenStore(path);
    ASSERT_TRUE(db);
    WriteAll(*db);
  }
  auto db = OpenStore(path);
  ASSERT_TRUE(db);
  for (size_t i = 0; i < Getters().size(); ++i) {
    EXPECT_EQ(Getters()[i].get(*db), kWritten[i]) << Getters()[i].name;
  }

  testing::internal::CaptureStdout();
  db->Logout();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The seven cleared getters print an error line each; this capture keeps them out of the test's
  // output.
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < Getters().size(); ++i) {
    // The first seven go back to their defaults; the pictures and the notice stay.
    EXPECT_EQ(Getters()[i].get(*db), i < 7 ? Getters()[i].fallback : kWritten[i]) << Getters()[i].name;
  }
  (void)testing::internal::GetCapturedStdout();

  // On a fresh store it deletes nothing and says nothing.
  core::test::TempDir fresh;
  auto empty = OpenStore(fresh.Path() + "/config");
  testing::internal::CaptureStdout();
  empty->Logout();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DataBase, BadStoredValuesReadAsDefaults) {
  core::test::TempDir dir;
  const std::string path = dir.Path() + "/config";
  {
    auto db = OpenStore(path);
    // Source of a properly sealed text that is no number. A sealed value is not tied to its
    // record's name, so the same bytes unseal when moved under LoginStatus.
    db->SetEmail("not a number");
  }
  // A sealed non-number under an integer record, and a value shorter than
  // the vector under a text record.
  PutRaw(path, DataBase::kLoginStatus, RawValue(path, DataBase::kEmail));
  // 15 bytes, one short of the 16-byte vector, and stored unsealed.
  PutRaw(path, DataBase::kRegion, "0123456789abcde");

  auto db = OpenStore(path);
  testing::internal::CaptureStdout();
  // Unsealing succeeds here and the number parsing fails, whereas Region below already stops at
  // the unsealing.
  EXPECT_EQ(db->LoginStatus(), 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "LoginStatus Atoi Error: parsing \"not a number\": invalid syntax\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(db->Region(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Region decrypt Error: cipherText too short\n");
}

TEST(DataBase, AnotherKeyReadsGarbage) {
  core::test::TempDir dir;
  const std::string path = dir.Path() + "/config";
  {
    auto db = OpenStore(path);
    WriteAll(*db);
    // Replaces the 2 from WriteAll: a single garbage byte would be a digit in 10 of 256 cases, and
    // the test would fail now and then. Seven digits in a row come up about once in seven billion.
    db->SetUserStatus(1234567);  // seven garbage bytes are no decimal number
  }
  auto db = OpenStore(path, kOtherKey);
  testing::internal::CaptureStdout();
  EXPECT_NE(db->Email(), "user@example.com");
  // The cipher keeps the length, so the wrong key gives 16 bytes of garbage instead of the
  // default.
  EXPECT_EQ(db->Email().size(), std::string("user@example.com").size());  // no integrity check
  EXPECT_EQ(db->UserStatus(), 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("UserStatus Atoi Error: "), std::string::npos) << out;
}

TEST(Seal, FreshVectorEachTimeAndSixteenBytesLonger) {
  Result<std::string> a = Seal(kKey, "same value");
  Result<std::string> b = Seal(kKey, "same value");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u + 10u);
  // Equal texts seal differently because each call uses its own vector, and both still unseal
  // because the vector travels with the value.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Unseal(kKey, *a).value(), "same value");
  EXPECT_EQ(Unseal(kKey, *b).value(), "same value");
  EXPECT_EQ(Unseal(kKey, std::string(16, 'x')).value(), "");  // the vector alone: empty text
  EXPECT_TRUE(Unseal(kKey, "short").error().Is(ErrCipherTextTooShort));
}

TEST(DataBase, KeyMustBe32BytesAndComesFromTheSetting) {
  core::test::TempDir dir;
  Result<std::unique_ptr<DataBase>> bad = DataBase::Open(dir.Path() + "/a", "short key");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrStoreKeySize));

  // The build's key is a valid one.
  EXPECT_EQ(CurrentSettings().StoreKey.size(), 32u);
  // The settings were already read once above, so this takes effect only if the one-argument Open
  // looks the variable up again at its call.
  ASSERT_EQ(::setenv("MORVANEX_STORE_KEY", kOtherKey.c_str(), 1), 0);
  {
    auto db = DataBase::Open(dir.Path() + "/b");
    ASSERT_TRUE(db);
    (*db)->SetEmail("x@example.com");
  }
  ::unsetenv("MORVANEX_STORE_KEY");
  // The variable is gone by now and the key is given outright, so reading the address back proves
  // the store was sealed with the variable's key. Another key would give 13 bytes of garbage.
  auto db = OpenStore(dir.Path() + "/b", kOtherKey);
  EXPECT_EQ(db->Email(), "x@example.com");
}

// A value our store wrote, unsealed by OpenSSL's command-line tool from the
// raw LevelDB bytes: the format is AES-256-CFB128 with the vector in front.
TEST(DataBase, OpenSSLUnsealsTheStoredValue) {
  REQUIRE_PEER("openssl");
  core::test::TempDir dir;
  const std::string path = dir.Path() + "/config";
  // 41 bytes, two cipher blocks and 9 bytes more, so a partly filled last block is covered; the
  // raw value must then be 57 bytes.
  const std::string plain = "an e-mail: someone@example.com, 31 bytes+";
  {
    auto db = OpenStore(path);
    db->SetEmail(plain);
  }
  std::string raw = RawValue(path, DataBase::kEmail);
  ASSERT_EQ(raw.size(), plain.size() + 16);
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  const std::string ct = dir.Write("ct.bin", raw.substr(16));
  const std::string pt = dir.Path() + "/pt.bin";
  // -K gives the key itself, so openssl derives nothing from a password and expects no salt header
  // in the input.
  std::string cmd = "openssl enc -d -aes-256-cfb -K " + hex(kKey) + " -iv " + hex(raw.substr(0, 16)) + " -in " +
                    ct + " -out " + pt;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(pt, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), plain);
}

}  // namespace
}  // namespace desktop::constant
