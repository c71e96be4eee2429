/*
 * Runs the path class against a real temporary directory, checking safety decisions, values taken
 * from the environment, joins and the search for data files. The fixture gives each test its own
 * home directory. Environment variables and the remembered GeoIP and GeoSite names belong to the
 * whole process: ScopedEnv puts the variables back, while the names persist, so the lookup test
 * depends on the order of its steps.
 */
#include "core/constant/path.h"
#include "core/testing/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace core::constant {
namespace {
namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied at once, because the storage getenv points to may change with the
    // setenv or unsetenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that was absent is removed again, not left behind as an empty string.
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive this object;
  // string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = dir_.Path(); }
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // lookup lists the directory.
  void Touch(const std::string& name) { std::ofstream(home_ / name) << "x"; }
  std::string Home() const { return home_.native(); }

  test::TempDir dir_;  // unique, removed with the fixture
  fs::path home_;
};

TEST_F(PathTest, IsSafePath) {
  path p(Home(), false);
  // Inputs are judged after cleaning: sub/../x.yaml becomes x.yaml and stays inside, while
  // sub/../../x.yaml becomes ../x.yaml and leaves. The home directory itself counts as inside. The
  // last two names stay inside too, but are refused for their consecutive full stops.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"../x.yaml", false},
      {"sub/x.yaml", true},
      {"sub/../x.yaml", true},
      {"sub/../../x.yaml", false},
      {Home() + "/rules/x.yaml", true},
      {Home(), true},
      {Home() + "-other/x.yaml", false},  // a sibling sharing the prefix
      {"/etc/passwd", false},
      {"sub/a..b.yaml", false},
      {"..hidden", false},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(p.IsSafePath(input), want) << input;

  // A relative home directory cannot hold an absolute path.
  path rel("config", false);
  EXPECT_TRUE(rel.IsSafePath("x.yaml"));
  EXPECT_FALSE(rel.IsSafePath("/config/x.yaml"));
  EXPECT_TRUE(path(Home(), true).IsSafePath("../../etc/passwd"));
}

TEST_F(PathTest, SkipSafePathCheckSwitch) {
  ScopedEnv home("HOME", Home());
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"True", true},  {"true", true},   {"TRUE", true},   {"1", true},
      {"t", true},           {"T", true},     {"yes", false},   {"on", false},    {"0", false},
      {"false", false},      {"", false},     {"tRUE", false},  {" 1", false},
  };
  for (const auto& [value, want] : cases) {
    // Lives for one pass, so each case starts from the surrounding environment; nullopt unsets the
    // variable.
    ScopedEnv skip("SKIP_SAFE_PATH_CHECK", value);
    auto p = path::FromEnvironment();
    EXPECT_EQ(p.IsSafePath("../x.yaml"), want) << value.value_or("<unset>");
    EXPECT_EQ(p.IsSafePath("/etc/passwd"), want) << value.value_or("<unset>");
  }
}

TEST_F(PathTest, HomeDirFromEnvironment) {
  {
    ScopedEnv home("HOME", Home() + "/");
    EXPECT_EQ(path::FromEnvironment().HomeDir(), Home() + "/.config/quorl");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(path::FromEnvironment().HomeDir(), fs::current_path().native() + "/.config/quorl");
  }
  // This instance was built before any test changed HOME, so only the ending can be compared.
  EXPECT_TRUE(Path.HomeDir().ends_with("/.config/quorl")) << Path.HomeDir();
}

TEST_F(PathTest, JoinsAndResolve) {
  // The untidy home directory shows where cleaning happens: HomeDir returns it untouched, but each
  // joined result reduces a/../b/ to b.
  path p(Home() + "/a/../b/", false);
  EXPECT_EQ(p.HomeDir(), Home() + "/a/../b/");  // kept as given
  EXPECT_EQ(p.Cache(), Home() + "/b/cache.db");
  EXPECT_EQ(p.GetAssetLocation("x//y.dat"), Home() + "/b/x/y.dat");
  EXPECT_EQ(p.Resolve("rules/../r.yaml"), Home() + "/b/r.yaml");
  EXPECT_EQ(p.Resolve("/abs/./x"), "/abs/./x");  // absolute: unchanged, not cleaned
  EXPECT_EQ(p.GetPathByHash("proxies", ""), Home() + "/b/proxies/d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(p.GetPathByHash("rules", "https://example.com/r.yaml").size(),
            (Home() + "/b/rules/").size() + 32);

  path empty("", false);
  EXPECT_EQ(empty.Resolve("/abs/x"), "/abs/x");
  EXPECT_EQ(empty.Resolve("x"), "x");
  // An empty home directory must add no leading slash, which would turn the relative result into a
  // path at the root.
  EXPECT_EQ(empty.Cache(), "cache.db");

  path q(Home(), false);
  q.SetHomeDir("elsewhere");
  EXPECT_EQ(q.HomeDir(), "elsewhere");
  EXPECT_EQ(q.Cache(), "elsewhere/cache.db");
}

TEST_F(PathTest, DataFileLookup) {
  path p(Home(), false);
  // Nothing there: fallbacks, and the remembered names stay as they were.
  std::string geoip_before = GeoIPFileName();
  EXPECT_EQ(p.MMDB(), Home() + "/geoip.zintdb");
  EXPECT_EQ(p.GeoIP(), Home() + "/GeoIP.dat");
  EXPECT_EQ(p.GeoSite(), Home() + "/GeoSite.dat");
  // Compared with the earlier value, not a literal, because another test in the process may
  // already have changed the name.
  EXPECT_EQ(GeoIPFileName(), geoip_before);

  // Matched ignoring case; the earliest name in sorted order wins and is
  // remembered as spelled in the directory.
  Touch("geoip.db");
  Touch("country.MMDB");
  Touch("GEOIP.ZINTDB");
  // Upper-case letters sort before lower-case ones, so the order is GEOIP.ZINTDB, country.MMDB,
  // geoip.db. Removing the first makes the second win.
  EXPECT_EQ(p.MMDB(), Home() + "/GEOIP.ZINTDB");
  EXPECT_EQ(GeoIPFileName(), "GEOIP.ZINTDB");
  fs::remove(home_ / "GEOIP.ZINTDB");
  EXPECT_EQ(p.MMDB(), Home() + "/country.MMDB");
  EXPECT_EQ(GeoIPFileName(), "country.MMDB");

  Touch("geoip.DAT");
  // GeoIP overwrites the same remembered name that MMDB has just set.
  EXPECT_EQ(p.GeoIP(), Home() + "/geoip.DAT");
  EXPECT_EQ(GeoIPFileName(), "geoip.DAT");

  // A directory with the right name is skipped.
  fs::create_directory(home_ / "GeoSite.dat");
  EXPECT_EQ(p.GeoSite(), Home() + "/GeoSite.dat");
  EXPECT_EQ(GeoSiteFileName(), "GeoSite.dat");
  // Needs a case-sensitive file system, where this file can sit beside the directory GeoSite.dat.
  // The directory sorts first, so getting the file's path below proves that it was skipped; the
  // fallback path above has the same spelling and could not show that.
  Touch("geosite.dat");
  EXPECT_EQ(p.GeoSite(), Home() + "/geosite.dat");
  EXPECT_EQ(GeoSiteFileName(), "geosite.dat");

  // A home directory that cannot be listed gives "".
  path missing(Home() + "/missing", false);
  EXPECT_EQ(missing.MMDB(), "");
  EXPECT_EQ(missing.GeoIP(), "");
  EXPECT_EQ(missing.GeoSite(), "");
}

}  // namespace
}  // namespace core::constant
