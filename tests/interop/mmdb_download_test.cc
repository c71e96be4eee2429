// MMDB downloads from nginx on loopback: only a 2xx body that opens as a
// database replaces the file, and the GeoIP preparation of MMDB mode
// downloads a missing file and replaces an invalid one.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/observable/observable.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/mmdb/test_writer.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::mmdb {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Lines {
 public:
  Lines() : sub_(*log::LogStream().Subscribe()) {}
  ~Lines() { log::LogStream().UnSubscribe(sub_); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryNext()) {
      if (e->LogLevel != log::LogLevel::Debug) out.push_back(e->Payload);
    }
    return out;
  }

 private:
  observable::Subscription<log::Event> sub_;
};

class MMDBDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("nginx");
    REQUIRE_PEER("perl", "libmaxmind-db-writer-perl");
    const std::string d = dir_.Path();
    std::filesystem::create_directories(d + "/www");
    ASSERT_EQ(test::WriteMMDB(d + "/www/good.mmdb", "GeoLite2-Country",
                              {{"1.0.0.0/24", "{ country => { iso_code => 'CN' } }"}}),
              "");
    std::ofstream(d + "/www/page.html") << "<html>moved</html>\n";
    port_ = core::test::FreeTcpPort();
    dir_.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                 "/error.log;\nevents { worker_connections 64; }\n"
                                 "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                                 "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                                 ";\n server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + d +
                                 "/www; }\n}\n");
    nginx_ = std::make_unique<core::test::Peer>(
        std::vector<std::string>{"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
    ASSERT_TRUE(nginx_->WaitForTcpPort(port_, 10s)) << nginx_->Output();
    good_ = Slurp(d + "/www/good.mmdb");
    constant::Path.SetHomeDir(home_.Path());
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  size_t FilesInHome() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_.Path())) n += e.is_regular_file();
    return n;
  }

  core::test::TempDir dir_, home_;
  uint16_t port_ = 0;
  std::unique_ptr<core::test::Peer> nginx_;
  std::string good_;
};

TEST_F(MMDBDownload, OnlyAVerifiedAnswerReplacesTheFile) {
  const std::string path = home_.Write("Country.mmdb", "old");
  struct Case {
    const char* name;
    std::string file;
    std::string err;  // prefix
    std::string want;
  };
  const Case cases[] = {
      {"404", "missing.mmdb", "404 Not Found", "old"},
      {"no database", "page.html", "invalid MMDB: ", "old"},
      {"database", "good.mmdb", "", good_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = BlockOn(DownloadMMDB(Url(c.file), path));
    EXPECT_EQ((err ? err.Message() : "").rfind(c.err, 0), 0u) << err.Message();
    EXPECT_EQ(!err, c.err.empty());
    EXPECT_EQ(Slurp(path), c.want);
    EXPECT_EQ(FilesInHome(), 1u);  // no temporary file left behind
  }
}

// The preparation's state is the process's: these steps run in this order.
TEST_F(MMDBDownload, InitGeoIP) {
  const std::string path = home_.Path() + "/Country.mmdb";
  Lines lines;
  {
    SCOPED_TRACE("invalid file, download refused");
    home_.Write("Country.mmdb", "corrupt");
    geodata::SetMMDBURL(Url("missing.mmdb"));
    Error err = geodata::InitGeoIP();
    EXPECT_EQ(err.Message(), "can't download MMDB: 404 Not Found");
    EXPECT_FALSE(std::filesystem::exists(path));  // removed before the download
    EXPECT_EQ(lines.Take(), std::vector<std::string>{"MMDB invalid, remove and download"});
  }
  // With no database in the home directory the default name is used.
  const std::string fresh = home_.Path() + "/geoip.zintdb";
  {
    SCOPED_TRACE("missing file, download works");
    geodata::SetMMDBURL(Url("good.mmdb"));
    EXPECT_FALSE(geodata::InitGeoIP());
    EXPECT_EQ(Slurp(fresh), good_);
    EXPECT_EQ(lines.Take(), std::vector<std::string>{"Can't find MMDB, start download"});
  }
  {
    SCOPED_TRACE("verified once: a later broken file is taken as it is");
    home_.Write("geoip.zintdb", "corrupt");
    EXPECT_FALSE(geodata::InitGeoIP());
    EXPECT_EQ(Slurp(fresh), "corrupt");
    EXPECT_TRUE(lines.Take().empty());
  }
  geodata::SetMMDBURL("");
}

}  // namespace
}  // namespace core::mmdb
