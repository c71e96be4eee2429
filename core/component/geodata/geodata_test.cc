// The data files' loaders against fixtures written by an independent encoder
// (tests/fixtures/geodata/make_dat.py), the matcher specifications, the
// streaming loader's fallbacks and the file checks with downloads from a
// loopback HTTP server.
#include "core/component/geodata/geodata.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/common/netip.h"
#include "core/component/geodata/memconservative/memconservative.h"
#include "core/constant/path.h"
#include "core/testing/bytes.h"
#include "core/testing/peer.h"
#include "tests/fixtures/geodata/dat_writer.h"

namespace core::geodata {
namespace {

constexpr const char* kSiteDesc = R"({"kind": "geosite", "entries": [
  {"code": "CN", "domains": [
    {"type": 2, "value": "example.cn", "attrs": ["ads"]},
    {"type": 3, "value": "www.full.cn"},
    {"type": 0, "value": "Baidu"},
    {"type": 1, "value": "^re[0-9]+\\.cn$", "attrs": [{"key": "Ads", "int": 7}, "cdn"]},
    {"type": 2, "value": "Mixed.CN", "attrs": ["cdn"]}]},
  {"code": "PRIVATE", "domains": [{"type": 3, "value": "localhost"}, {"type": 2, "value": "lan"}]},
  {"code": "empty"},
  {"code": "bad-regex", "domains": [{"type": 1, "value": "("}]}
]})";

constexpr const char* kIPDesc = R"({"kind": "geoip", "entries": [
  {"code": "CN", "cidrs": [["1.2.3.0", 24], ["2001:db8::", 32]]},
  {"code": "XA", "cidrs": [["10.0.0.0", 8], ["192.168.7.1", 24], ["2400:cb00::", 32]], "reverse": true},
  {"code": "BAD", "cidrs": []}
]})";

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> addr(const char* s) {
  IPAddr a = IPAddr::ParseOrUnset(s);
  return {a.Bytes().begin(), a.Bytes().begin() + a.BitLen() / 8};
}

std::string describe(const std::vector<router::Domain>& ds) {
  std::string out;
  for (const auto& d : ds) {
    out += std::to_string(static_cast<int>(d.Type)) + ":" + d.Value;
    for (const auto& a : d.Attribute) {
      out += "@" + a.Key;
      if (a.TypedValue == router::Domain_Attribute::Kind::Bool) out += a.BoolValue ? "=true" : "=false";
      if (a.TypedValue == router::Domain_Attribute::Kind::Int) out += "=" + std::to_string(a.IntValue);
    }
    out += " ";
  }
  return out;
}

std::string describe(const std::vector<router::CIDR>& cs) {
  std::string out;
  for (const auto& c : cs) {
    IPAddr a = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(c.Ip.data()), c.Ip.size());
    out += a.String() + "/" + std::to_string(c.Prefix) + " ";
  }
  return out;
}

TEST(Geodata, Settings) {
  EXPECT_FALSE(GeodataMode());
  EXPECT_EQ(LoaderName(), "memconservative");
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  SetLoader("standard");
  EXPECT_EQ(LoaderName(), "standard");
  SetLoader("memconservative");
}

// A home directory with both data files written by the independent encoder.
class GeoDataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveDatWriter()) return;  // recorded as a skip, or a failure under CI
    constant::Path.SetHomeDir(home_.Path());
    ASSERT_TRUE(test::WriteDat(kSiteDesc, home_.Path() + "/GeoSite.dat"));
    ASSERT_TRUE(test::WriteDat(kIPDesc, home_.Path() + "/GeoIP.dat"));
    constant::Path.GeoSite();  // records the file names
    constant::Path.GeoIP();
    SetLoader("memconservative");
  }
  void TearDown() override { SetLoader("memconservative"); }

  test::TempDir home_;
};

TEST_F(GeoDataFiles, BothLoadersReadEveryList) {
  auto memc = GetGeoDataLoader("memconservative");
  auto standard = GetGeoDataLoader("standard");
  ASSERT_TRUE(memc.ok() && standard.ok());
  const std::pair<const char*, const char*> sites[] = {
      {"cn",
       "2:example.cn@ads=true 3:www.full.cn 0:Baidu 1:^re[0-9]+\\.cn$@Ads=7@cdn=true 2:Mixed.CN@cdn=true "},
      {"CN", nullptr},
      {"private", "3:localhost 2:lan "},  // stored in capitals
      {"EMPTY", ""},
  };
  std::string cn;
  for (auto [list, want] : sites) {
    auto a = (*memc)->LoadGeoSite(list);
    auto b = (*standard)->LoadGeoSite(list);
    ASSERT_TRUE(a.ok()) << list << ": " << a.error().Message();
    ASSERT_TRUE(b.ok()) << list << ": " << b.error().Message();
    EXPECT_EQ(describe(*a), describe(*b)) << list;
    if (want) { EXPECT_EQ(describe(*b), want) << list; }
    if (std::string(list) == "cn") cn = describe(*b);
    if (!want) { EXPECT_EQ(describe(*b), cn); }
  }
  const std::pair<const char*, const char*> ips[] = {
      {"cn", "1.2.3.0/24 2001:db8::/32 "},
      {"xa", "10.0.0.0/8 192.168.7.1/24 2400:cb00::/32 "},
      {"bad", ""},
  };
  for (auto [code, want] : ips) {
    auto a = (*memc)->LoadGeoIP(code);
    auto b = (*standard)->LoadGeoIP(code);
    ASSERT_TRUE(a.ok() && b.ok()) << code;
    EXPECT_EQ(describe(*a), want) << code;
    EXPECT_EQ(describe(*b), want) << code;
  }

  // Absent names: each loader's own text (the streaming one without a
  // whole-file fallback).
  auto a = (*memc)->LoadGeoSite("nope");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list nope not found in GeoSite.dat");
  auto b = (*standard)->LoadGeoSite("nope");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "list nope not found");
  auto c = (*memc)->LoadGeoIP("zz");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code zz not found in GeoIP.dat");
  auto d = (*standard)->LoadGeoIP("zz");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "country zz not found");

  // Loading from bytes is the standard loader's alone.
  const std::string bytes = readFile(home_.Path() + "/GeoSite.dat");
  auto from_bytes = (*standard)->LoadSiteByBytes(test::Bytes(bytes), "private");
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ(describe(*from_bytes), "3:localhost 2:lan ");
  auto refused = (*memc)->LoadSiteByBytes(test::Bytes(bytes), "private");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "memConservative do not support LoadSiteByBytes");
  auto refused_ip = (*memc)->LoadIPByBytes(test::Bytes(bytes), "cn");
  ASSERT_FALSE(refused_ip.ok());
  EXPECT_EQ(refused_ip.error().Message(), "memConservative do not support LoadIPByBytes");
}

TEST_F(GeoDataFiles, LoaderNames) {
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  EXPECT_TRUE(LoadGeoSiteMatcher("private").ok());
  SetLoader("standard");
  EXPECT_TRUE(LoadGeoSiteMatcher("private").ok());
  SetLoader("other");
  auto r = LoadGeoSiteMatcher("private");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unable to locate GeoData loader other");
  auto ip = LoadGeoIPMatcher("cn");
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().Message(), "unable to locate GeoData loader other");
}

TEST_F(GeoDataFiles, GeoSiteSpecifications) {
  struct Case {
    const char* spec;
    int count;  // -1: an error
    std::vector<const char*> in;
    std::vector<const char*> out;
    const char* err = "";
  };
  const Case cases[] = {
      {"cn", 5, {"example.cn", "A.EXAMPLE.CN", "www.full.cn", "www.baidu.com", "re12.cn", "x.mixed.cn"},
       {"full.cn", "other.org", "example.cn.org", "re.cn"}},
      {"!cn", 5, {"full.cn", "other.org"}, {"example.cn", "www.baidu.com"}},
      {"cn@ads", 2, {"example.cn", "re1.cn"}, {"www.full.cn", "mixed.cn"}},
      {"CN@ADS@cdn", 1, {"re1.cn"}, {"example.cn", "mixed.cn"}},
      {"cn@", 5, {"example.cn", "www.full.cn"}, {}},  // warns, keeps all
      {"cn@ ads @", 2, {"example.cn"}, {"www.full.cn"}},
      {"cn@nothing", 0, {}, {"example.cn", "www.full.cn"}},  // warns, matches nothing
      {" private ", 2, {"localhost", "a.lan"}, {"lan.x"}},
      {"", -1, {}, {}, "country code could not be empty"},
      {"@ads", -1, {}, {}, "empty listname in rule: @ads"},
      {"!", -1, {}, {}, "empty listname in rule: "},
      {"bad-regex", -1, {}, {}, "missing ): ("},
  };
  for (const char* loader : {"memconservative", "standard"}) {
    SetLoader(loader);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(loader) + " [" + c.spec + "]");
      auto r = LoadGeoSiteMatcher(c.spec);
      if (c.count < 0) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), c.err);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->count, c.count);
      for (const char* name : c.in) EXPECT_TRUE(r->matcher->ApplyDomain(name)) << name;
      for (const char* name : c.out) EXPECT_FALSE(r->matcher->ApplyDomain(name)) << name;
    }
  }
}

TEST_F(GeoDataFiles, GeoIPMatchersAreSharedPerCodeAndFlag) {
  for (const char* loader : {"memconservative", "standard"}) {
    SetLoader(loader);
    auto a = LoadGeoIPMatcher("Xa");
    auto b = LoadGeoIPMatcher("xa");
    auto n = LoadGeoIPMatcher("!XA");
    ASSERT_TRUE(a.ok() && b.ok() && n.ok());
    EXPECT_EQ(a->count, 3);
    EXPECT_EQ(a->matcher, b->matcher);
    EXPECT_NE(a->matcher, n->matcher);
    // The file's reverse flag is not read: "!" alone reverses.
    EXPECT_TRUE(a->matcher->Match(addr("10.9.9.9")));
    EXPECT_TRUE(a->matcher->Match(addr("192.168.7.200")));
    EXPECT_TRUE(a->matcher->Match(addr("2400:cb00:1::1")));
    EXPECT_FALSE(a->matcher->Match(addr("192.168.8.1")));
    EXPECT_FALSE(a->matcher->Match(addr("::ffff:10.9.9.9")));
    EXPECT_FALSE(n->matcher->Match(addr("10.9.9.9")));
    EXPECT_TRUE(n->matcher->Match(addr("192.168.8.1")));
  }
  auto e = LoadGeoIPMatcher("");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "country code could not be empty");
  auto missing = LoadGeoIPMatcher("zz");
  ASSERT_FALSE(missing.ok());
}

// Hand-made files: the streaming scanner refuses them and the whole file is
// decoded instead (or the error of that decoding is returned).
TEST_F(GeoDataFiles, StreamingLoaderFallsBackToTheWholeFile) {
  const std::string good = readFile(home_.Path() + "/GeoSite.dat");
  // An entry whose domain field comes before its code: 0x0A len { 0x12 len
  // {type 2, "late.cn"} 0x0A 4 "late" }.
  const std::string domain = std::string("\x08\x02\x12\x07", 4) + "late.cn";
  std::string entry = "\x12" + std::string(1, static_cast<char>(domain.size())) + domain + "\x0a\x04late";
  const std::string reordered = good + "\x0a" + std::string(1, static_cast<char>(entry.size())) + entry;
  struct Case {
    const char* name;
    std::string file;
    const char* list;
    const char* want;  // records, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"entry without its code first", std::string("\x0a") + std::string(1, static_cast<char>(entry.size())) +
                                           entry + good,
       "private", "3:localhost 2:lan ", true},
      {"reordered entry found by the fallback", reordered, "late", "2:late.cn ", true},
      {"not a list entry", "\x12\x00" + good, "private", "3:localhost 2:lan ", false},
      {"broken varint", good + "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "nope", nullptr, false},
      {"truncated", good.substr(0, good.size() - 3), "bad-regex", nullptr, false},
      {"earlier entry of a truncated file", good.substr(0, good.size() - 3), "private", "3:localhost 2:lan ", true},
  };
  auto memc = GetGeoDataLoader("memconservative");
  ASSERT_TRUE(memc.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(home_.Path() + "/GeoSite.dat", c.file);
    auto loader = GetGeoDataLoader("memconservative");
    auto r = (*loader)->LoadGeoSite(c.list);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? describe(*r) : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(describe(*r), c.want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("failed to decode geodata file: GeoSite.dat, base error: "))
          << r.error().Message();
    }
  }
}

// A length field that claims more than the file holds fails as a short read
// without sizing a buffer for it: the lookup runs in a child with too little
// address space for the 2 GiB the entry claims.
// Exits 0 when the scanner refuses path's entry as a short read while the
// address space has room for the program and 256 MiB more.
[[noreturn]] void ScanWithLittleMemory(const std::string& path) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  const struct rlimit rl = {limit, limit};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
  Result<std::string> r = memconservative::Decode(path, "cn");
  std::_Exit(!r.ok() && r.error().Is(memconservative::ErrFailedToReadExpectedLenBytes) ? 0 : 1);
}

TEST(GeoDataScanner, ClaimedLengthBeyondTheFile) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/GeoSite.dat";
  // 0x0A, entry length 2^31 (varint), 0x0A, code length 2, "cn", then a few bytes.
  writeFile(path, std::string("\x0a\x80\x80\x80\x80\x08\x0a\x02" "cn" "\x12\x00", 12));
  EXPECT_EXIT(ScanWithLittleMemory(path), ::testing::ExitedWithCode(0), "");
}

TEST_F(GeoDataFiles, VerifyNamesTheFile) {
  EXPECT_FALSE(Verify("GeoSite.dat"));
  EXPECT_FALSE(Verify("GeoIP.dat"));
  Error err = Verify("other.dat");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not support name");
}

// A file server on loopback: python3's http.server over a directory of its
// own; a missing file is a 404 error page.
class FileServer {
 public:
  FileServer() : port_(test::FreeTcpPort()) {
    peer_ = std::make_unique<test::Peer>(std::vector<std::string>{"python3", "-m", "http.server", "--bind",
                                                                   "127.0.0.1", "--directory", dir_.Path(),
                                                                   std::to_string(port_)},
                                         dir_.Path());
    ok_ = peer_->WaitForTcpPort(port_, std::chrono::seconds(10));
  }
  bool ok() const { return ok_; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string URL(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  test::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<test::Peer> peer_;
  bool ok_ = false;
};

TEST(GeoDataInit, DownloadsMissingAndInvalidFiles) {
  if (!test::HaveDatWriter()) return;
  REQUIRE_PEER("python3");
  FileServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(test::WriteDat(kSiteDesc, server.Dir() + "/GeoSite.dat"));
  ASSERT_TRUE(test::WriteDat(kIPDesc, server.Dir() + "/GeoIP.dat"));
  writeFile(server.Dir() + "/page.html", "<html>an error page served with 200</html>");
  test::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  SetLoader("memconservative");
  const std::string site = home.Path() + "/GeoSite.dat";

  // An error status is refused and nothing is written.
  SetGeoSiteURL(server.URL("missing.dat"));
  Error err = InitGeoSite();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("can't download GeoSite.dat: 404")) << err.Message();
  EXPECT_FALSE(exists(site));

  // A page that is no data file fails the check and replaces nothing.
  SetGeoSiteURL(server.URL("page.html"));
  err = InitGeoSite();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("can't download GeoSite.dat: ")) << err.Message();
  EXPECT_FALSE(exists(site));

  // The missing file is downloaded, checked and taken.
  SetGeoSiteURL(server.URL("GeoSite.dat"));
  err = InitGeoSite();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readFile(site), readFile(server.Dir() + "/GeoSite.dat"));
  auto m = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(m.ok());

  // Verified once per process: a broken file is not noticed again...
  writeFile(site, "broken");
  EXPECT_FALSE(InitGeoSite());
  EXPECT_EQ(readFile(site), "broken");
  // ...until a download happened: a missing file is fetched and checked.
  ASSERT_EQ(::unlink(site.c_str()), 0);
  EXPECT_FALSE(InitGeoSite());
  EXPECT_EQ(readFile(site), readFile(server.Dir() + "/GeoSite.dat"));

  // The GeoIP file in geodata mode; an invalid one is replaced.
  const bool mode = GeodataMode();
  SetGeodataMode(true);
  writeFile(home.Path() + "/geoip.DAT", "not a data file");
  SetGeoIPURL(server.URL("GeoIP.dat"));
  err = InitGeoIP();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(constant::GeoIPFileName(), "geoip.DAT");  // found ignoring case, replaced under its own name
  EXPECT_EQ(readFile(home.Path() + "/geoip.DAT"), readFile(server.Dir() + "/GeoIP.dat"));
  SetGeodataMode(mode);
}

}  // namespace
}  // namespace core::geodata
