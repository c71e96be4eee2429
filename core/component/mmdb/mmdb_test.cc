/*
 * Checks the reader against files made by an independent writer. For each record layout a database
 * is written and opened, and every address is looked up twice, by the reader and by mmdblookup, so
 * a wrong fixture can be told from a wrong reader. The other tests point the process-wide home
 * directory at a temporary one. The shared reader is used only in a death test's child process,
 * because it cannot be reset once made.
 */
#include "core/component/mmdb/mmdb.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/component/mmdb/test_writer.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::mmdb {
namespace {

using V = std::vector<std::string>;

// One address with the codes the reader must return. lookup is only part of the tool's output and
// is searched for, not compared whole.
struct Probe {
  std::string ip;
  V want;
  std::string lookup;  // mmdblookup's view of the same record
};

struct Layout {
  const char* name;
  std::string databaseType;
  DatabaseType type;
  std::vector<test::Network> nets;
  std::vector<Probe> probes;
};

// The tool's message for an address without a record, with its blanks removed as MMDBLookup does.
const char kNotFound[] = "CouldnotfindanentryforthisIPaddress";

TEST(MMDB, RecordLayouts) {
  // Both tools are needed: Perl writes the files and mmdblookup reads them back.
  REQUIRE_PEER("perl", "libmaxmind-db-writer-perl");
  REQUIRE_PEER("mmdblookup", "mmdb-bin");
  const Layout layouts[] = {
      {"maxmind country",
       "GeoLite2-Country",
       DatabaseType::typeMaxmind,
       {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"},
        {"2.0.0.0/24", "{ continent => { code => 'EU' } }"},
        {"3.0.0.0/24", "{ country => { iso_code => '' } }"},
        {"4.0.0.0/24", "'CN'"},
        {"2001:db8::/32", "{ country => { iso_code => 'DE' } }"}},
       {{"1.0.0.1", {"CN"}, "{\"country\":{\"iso_code\":\"CN\"<utf8_string>}}"},
        {"2.0.0.1", {}, "{\"continent\":{\"code\":\"EU\"<utf8_string>}}"},
        {"3.0.0.1", {}, "{\"country\":{\"iso_code\":\"\"<utf8_string>}}"},
        {"4.0.0.1", {}, "\"CN\"<utf8_string>"},
        {"2001:db8::5", {"DE"}, "{\"country\":{\"iso_code\":\"DE\"<utf8_string>}}"},
        {"9.9.9.9", {}, kNotFound}}},
      {"sing",
       "sing-geoip",
       DatabaseType::typeSing,
       {{"1.0.0.0/24", "'cn'"}, {"2.0.0.0/24", "{ country => { iso_code => 'CN' } }"}},
       {{"1.0.0.1", {"cn"}, "\"cn\"<utf8_string>"},
        {"2.0.0.1", {}, "{\"country\":{\"iso_code\":\"CN\"<utf8_string>}}"},
        {"9.9.9.9", {}, kNotFound}}},
      {"text or array",
       "Zint-geoip0",
       DatabaseType::typeMetaV0,
       {{"1.0.0.0/24", "['CN', 'HK']"},
        {"2.0.0.0/24", "['US', 7, '', 'JP']"},
        {"3.0.0.0/24", "'JP'"},
        {"4.0.0.0/24", "7"},
        {"2001:db8::/32", "['DE']"}},
       {{"1.0.0.1", {"CN", "HK"}, "[\"CN\"<utf8_string>\"HK\"<utf8_string>]"},
        {"2.0.0.1", {"US", "", "JP"}, "[\"US\"<utf8_string>7<uint32>\"\"<utf8_string>\"JP\"<utf8_string>]"},
        {"3.0.0.1", {"JP"}, "\"JP\"<utf8_string>"},
        {"4.0.0.1", {}, "7<uint32>"},
        {"2001:db8::1", {"DE"}, "[\"DE\"<utf8_string>]"},
        {"9.9.9.9", {}, kNotFound}}},
  };
  // The same kind of value can count differently by layout: an empty iso_code yields no code,
  // while an empty text inside an array yields an empty one. A record of the wrong shape, such as
  // a map under sing-geoip, yields none.
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // A fresh directory for each layout. It is declared before the reader, so the reader closes
    // its file before the directory goes.
    core::test::TempDir dir;
    const std::string path = dir.Path() + "/db.mmdb";
    ASSERT_EQ(test::WriteMMDB(path, l.databaseType, l.nets), "");
    Result<std::shared_ptr<const Reader>> r = Reader::Open(path);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->Type(), l.type);
    for (const Probe& p : l.probes) {
      SCOPED_TRACE(p.ip);
      EXPECT_EQ((*r)->LookupCode(*IPAddr::Parse(p.ip)), p.want);
      EXPECT_NE(test::MMDBLookup(path, p.ip).find(p.lookup), std::string::npos) << test::MMDBLookup(path, p.ip);
    }
  }
}

TEST(MMDB, Verify) {
  REQUIRE_PEER("perl", "libmaxmind-db-writer-perl");
  core::test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  EXPECT_FALSE(Verify());  // missing
  // A web error page saved under the database's name must be refused.
  home.Write("Country.mmdb", "<html>not found</html>");
  EXPECT_FALSE(Verify());
  // The record is a bare text although the type promises a country map. Verify still accepts it,
  // since it only opens the file and reads no records.
  ASSERT_EQ(test::WriteMMDB(home.Path() + "/Country.mmdb", "GeoLite2-Country", {{"1.0.0.0/24", "'x'"}}), "");
  EXPECT_TRUE(Verify());
}

// The directory of a death test's child: the child runs the whole test again
// and ends in exit(), which skips its TempDir's destructor.
std::string child_home;

TEST(MMDBDeathTest, CorruptFileAtFirstUseEndsTheProcess) {
  // This style starts the test program anew for the child instead of just forking it, so the child
  // does not inherit the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  core::test::TempDir home;
  home.Write("geoip.db", "corrupt");
  // The block runs in the child, which must exit with code 1 and print the message on stderr; that
  // is why the log is sent there. The cleanup is registered before Instance ends the process, and
  // takes the directory from a global because atexit accepts only a function without captures.
  EXPECT_EXIT(
      {
        child_home = home.Path();
        std::atexit([] {
          std::error_code ignored;  // nothing to report to at exit
          std::filesystem::remove_all(child_home, ignored);
        });
        constant::Path.SetHomeDir(home.Path());
        log::SetOutput(stderr);
        (void)Instance();
      },
      ::testing::ExitedWithCode(1), "Can't load MMDB: ");
}

}  // namespace
}  // namespace core::mmdb
