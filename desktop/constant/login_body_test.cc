/*
 * Pins the login body's format and the reading of the device identity. The encoding and the vector
 * are compared with fixed strings, while the sealed body is handed to the openssl command-line
 * tool, which checks encryption, padding and Base64 together. The device test feeds ReadDeviceID
 * small files written to a temporary folder, well-formed input first and then input with one piece
 * absent at a time.
 */
#include "desktop/constant/login_body.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/constant/device.h"
#include "desktop/constant/settings.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace desktop::constant {
namespace {

TEST(LoginBody, KeysInOrderAndEmptyOnesLeftOut) {
  // The quote in the password checks that JSON escaping is applied.
  BodyModel manual{"a@example.com", "m-id", "pw\"1", "host", "Linux", "Debian GNU/Linux 12"};
  EXPECT_EQ(EncodeBody(manual),
            R"({"email":"a@example.com","device_id":"m-id","password":"pw\"1","device_name":"host",)"
            R"("device_spec":"Linux","device_os":"Debian GNU/Linux 12"})");
  BodyModel automatic{"a@example.com", "m-id", "", "", "", ""};
  EXPECT_EQ(EncodeBody(automatic), R"({"email":"a@example.com","device_id":"m-id"})");
  EXPECT_EQ(EncodeBody(BodyModel{}), "{}");
}

// Expected values from Python's hashlib.
TEST(LoginBody, VectorFromTheSeed) {
  EXPECT_EQ(DeriveIV("m7Qp2Xv9Lr4Tz8Kd1Wn"), "694b3b688e125502");
  EXPECT_EQ(DeriveIV("0123456789abcdefXYZ"), "4d7681503d4d1bbb");
  // The build's values have the forms the service shares.
  Settings s = CurrentSettings();
  EXPECT_EQ(s.LoginKey.size(), 32u);
  EXPECT_EQ(s.IVSeed.size(), 19u);
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// OpenSSL's command-line tool opens what we seal, and the padding is PKCS#7
// (a whole block after a text that fills its blocks).
TEST(LoginBody, OpenSSLOpensTheSealedBody) {
  REQUIRE_PEER("openssl");
  const std::string key = "KXQMTRZWBPLNDHVJCYGFSAEUORIWTQZM";
  const std::string iv = DeriveIV("m7Qp2Xv9Lr4Tz8Kd1Wn");
  core::test::TempDir dir;
  // Lengths 18, 16, 31 and 0: a partly filled second block, a full block that gains another, a
  // single byte of padding, and padding alone.
  for (std::string text : {std::string(R"({"email":"a@b.cd"})"), std::string(16, 'x'), std::string(31, 'y'),
                           std::string()}) {
    SCOPED_TRACE(text.size());
    Result<std::string> sealed = SealLoginBody(key, iv, text);
    ASSERT_TRUE(sealed);
    const std::string in = dir.Write("in.b64", *sealed);
    const std::string out = dir.Path() + "/out";
    const std::string raw = dir.Path() + "/raw";
    // -A tells openssl that the Base64 is one line, as SealLoginBody writes it. The tool checks
    // the padding as it decrypts and exits non-zero when it is malformed.
    ASSERT_EQ(std::system(("openssl enc -d -aes-256-cbc -a -A -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + in +
                           " -out " + out)
                              .c_str()),
              0);
    std::ifstream f(out, std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(got.str(), text);
    // The ciphertext length: the text rounded up to the next whole block.
    ASSERT_EQ(std::system(("openssl base64 -d -A -in " + in + " -out " + raw).c_str()), 0);
    std::ifstream r(raw, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so tellg is the size. Lengths 18, 16 and 31 give (1 + 1) *
    // 16 = 32, and 0 gives 16.
    EXPECT_EQ(static_cast<size_t>(r.tellg()), (text.size() / 16 + 1) * 16);
  }
  EXPECT_FALSE(SealLoginBody("short", iv, "x"));
}

TEST(DeviceID, FromMachineIdAndOsRelease) {
  core::test::TempDir dir;
  const std::string id = dir.Write("machine-id", "{0123456789abcdef0123456789abcdef}\n");
  // PRETTY_NAME must not be taken for NAME, the comment line is passed over, and the escaped
  // quotes and the single quotes exercise both quoting styles.
  const std::string os = dir.Write("os-release",
                                   "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n# comment\nNAME=\"Debian "
                                   "\\\"GNU\\\"/Linux\"\nVERSION_ID='12'\nID=debian\n");
  Result<DeviceID> d = ReadDeviceID(id, os);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->MachineID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->ProductName, "Debian \"GNU\"/Linux");
  EXPECT_EQ(d->DisplayVersion, "12");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(d->HostName, host);
  EXPECT_EQ(d->Spec, "Linux");

  // No VERSION_ID: an empty display version; no NAME or machine id: failure.
  EXPECT_EQ(ReadDeviceID(id, dir.Write("os2", "NAME=Arch\n"))->DisplayVersion, "");
  EXPECT_FALSE(ReadDeviceID(id, dir.Write("os3", "ID=x\n")));
  // Trimming the braces leaves nothing, which counts as no machine id.
  EXPECT_FALSE(ReadDeviceID(dir.Write("id2", "{}\n"), os));
  EXPECT_FALSE(ReadDeviceID(dir.Path() + "/missing", os));
}

}  // namespace
}  // namespace desktop::constant
