// Rule sets downloaded from real HTTP servers on loopback (python3's
// http.server and nginx): a first download, a 404, unchanged and changed
// content on refresh, a stale local copy and an unreachable server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/constant/path.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"

namespace core::rules::provider {
namespace {

using namespace std::chrono_literals;

// Static storage keeps the returned reference valid for the rest of the process, however long a
// provider may hold on to it.
const logic::ParseRuleFunc& Parse() {
  static const logic::ParseRuleFunc f = rules::ParseRule;
  return f;
}

constant::Metadata Host(std::string h) {
  constant::Metadata m;
  m.Host = std::move(h);
  return m;
}

// A missing file reads as an empty string, so comparing against non-empty text also proves that
// the file exists.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Moves both timestamps back, in whole seconds. A failed ASSERT leaves only this helper; the
// calling test goes on.
void Age(const std::string& p, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{static_cast<time_t>(s), 0}, {static_cast<time_t>(s), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// If stat fails, st stays zeroed and the age counts from the epoch, so a "less than" check on the
// result fails as well.
std::chrono::seconds AgeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now) - std::chrono::seconds(st.st_mtim.tv_sec);
}

enum class Server { Python, Nginx };

class RuleProviderHTTP : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    const bool python = GetParam() == Server::Python;
    REQUIRE_PEER(python ? "python3" : "nginx");
    www_ = dir_.Path() + "/www";
    std::filesystem::create_directories(www_);
    std::filesystem::create_directories(home_.Path());
    // The home directory is process-wide state. It must be set before a provider is built, because
    // the configured path is relative and LocalPath() expects it under this test's own home.
    constant::Path.SetHomeDir(home_.Path());
    port_ = test::FreeTcpPort();
    const std::string d = dir_.Path();
    if (python) {
      peer_ = std::make_unique<test::Peer>(std::vector<std::string>{"python3", "-m", "http.server", "--bind",
                                                                    "127.0.0.1", "--directory", www_,
                                                                    std::to_string(port_)},
                                           d);
    } else {
      // With daemon and master_process off, the process that Peer starts is the one that serves.
      // The temp paths keep nginx from writing to its built-in locations, and -e below covers
      // messages logged before error_log is read.
      dir_.Write("nginx.conf", "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                                   "/error.log;\nevents { worker_connections 64; }\n"
                                   "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d +
                                   "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                                   ";\n server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + www_ +
                                   "; }\n}\n");
      peer_ = std::make_unique<test::Peer>(
          std::vector<std::string>{"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
    }
    ASSERT_TRUE(peer_->WaitForTcpPort(port_, 10s)) << peer_->Output();
  }

  // The temporary stream closes at the end of the statement, so the whole content is on disk
  // before the next request.
  void Serve(const std::string& name, const std::string& content) {
    std::ofstream(www_ + "/" + name) << content;
  }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // The local path is the same for every URL, so a later provider in the same test finds whatever
  // copy an earlier one left.
  RuleProviderPtr Provider(const std::string& url, int interval) {
    cfg::Map m{{"type", "http"}, {"behavior", "domain"}, {"format", "text"}, {"url", url},
               {"path", "rules/set.txt"}, {"interval", static_cast<int64_t>(interval)}};
    Result<RuleProviderPtr> r = ParseRuleProvider("web", m, Parse());
    EXPECT_TRUE(r.ok());
    return *r;
  }
  std::string LocalPath() const { return home_.Path() + "/rules/set.txt"; }
  void Local(const std::string& content, std::chrono::seconds age) {
    std::filesystem::create_directories(home_.Path() + "/rules");
    std::ofstream(LocalPath()) << content;
    // Ageing comes after the write, which would otherwise reset the modification time to now.
    Age(LocalPath(), age);
  }

  // Members are destroyed in reverse order, so peer_ goes before the directories its server works
  // in.
  test::TempDir dir_, home_;
  std::string www_;
  uint16_t port_ = 0;
  std::unique_ptr<test::Peer> peer_;
};

TEST_P(RuleProviderHTTP, DownloadRefreshAndNotFound) {
  Serve("set.txt", "a.com\nb.com\n");
  RuleProviderPtr p = Provider(Url("set.txt"), 3600);
  Error err = BlockOn(p->Initial());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(p->Match(Host("b.com")));
  EXPECT_EQ(Slurp(LocalPath()), "a.com\nb.com\n");

  SCOPED_TRACE("unchanged content touches the copy");
  // Without this the copy would be seconds old and the 600 s check would pass even if the refresh
  // touched nothing; from 7200 s it passes only if the time was renewed.
  Age(LocalPath(), 2h);
  ASSERT_FALSE(BlockOn(p->Update()));
  EXPECT_LT(AgeOf(LocalPath()), 600s);
  EXPECT_TRUE(p->Match(Host("a.com")));

  SCOPED_TRACE("changed content replaces the set and the copy");
  Serve("set.txt", "c.com\n");
  ASSERT_FALSE(BlockOn(p->Update()));
  // The old name must stop matching: new content replaces the set and is not merged into it.
  EXPECT_FALSE(p->Match(Host("a.com")));
  EXPECT_TRUE(p->Match(Host("c.com")));
  EXPECT_EQ(Slurp(LocalPath()), "c.com\n");

  SCOPED_TRACE("a 404 on refresh keeps the set");
  std::filesystem::remove(www_ + "/set.txt");
  err = BlockOn(p->Update());
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test: "404 Not Found" gives 0, while a message with 404
  // further in gives npos.
  EXPECT_EQ(err.Message().rfind("404 ", 0), 0u) << err.Message();
  EXPECT_TRUE(p->Match(Host("c.com")));
  EXPECT_EQ(Slurp(LocalPath()), "c.com\n");
  (void)static_cast<RuleSetProvider&>(*p).Destroy();

  SCOPED_TRACE("a 404 at start fails the first load");
  // The c.com copy from the steps above sits at the same path and could satisfy the first load
  // without a download.
  std::filesystem::remove(LocalPath());
  RuleProviderPtr missing = Provider(Url("missing.txt"), 0);
  err = BlockOn(missing->Initial());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("404 ", 0), 0u) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(LocalPath()));
}

TEST_P(RuleProviderHTTP, StaleCopy) {
  Serve("set.txt", "fresh.com\n");
  // Two hours is 7200 s, past the 3600 s interval, so the copy counts as stale and Initial alone
  // must end with the server's content.
  Local("old.com\n", 2h);
  RuleProviderPtr p = Provider(Url("set.txt"), 3600);
  ASSERT_FALSE(BlockOn(p->Initial()));
  EXPECT_TRUE(p->Match(Host("fresh.com")));
  EXPECT_EQ(Slurp(LocalPath()), "fresh.com\n");
  (void)static_cast<RuleSetProvider&>(*p).Destroy();

  SCOPED_TRACE("a fresh copy is used without the server");
  // Ten seconds is well within the 3600 s interval. With the served file gone a download could
  // only yield a 404, so a match on local.com proves the copy was used.
  Local("local.com\n", 10s);
  std::filesystem::remove(www_ + "/set.txt");
  RuleProviderPtr q = Provider(Url("set.txt"), 3600);
  ASSERT_FALSE(BlockOn(q->Initial()));
  EXPECT_TRUE(q->Match(Host("local.com")));
  (void)static_cast<RuleSetProvider&>(*q).Destroy();
}

TEST_P(RuleProviderHTTP, UnreachableServerKeepsStaleCopy) {
  Local("old.com\n", 2h);
  // Nothing is started on this port, so the download fails at the connection, unlike the 404 cases
  // where a server answers.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/set.txt";
  RuleProviderPtr p = Provider(dead, 3600);
  // An outdated copy is enough for the first load to succeed when the download fails; the explicit
  // Update below reports the error but leaves the set in place.
  ASSERT_FALSE(BlockOn(p->Initial()));
  EXPECT_TRUE(p->Match(Host("old.com")));
  EXPECT_EQ(Slurp(LocalPath()), "old.com\n");
  Error err = BlockOn(p->Update());
  EXPECT_TRUE(err);
  EXPECT_TRUE(p->Match(Host("old.com")));
  (void)static_cast<RuleSetProvider&>(*p).Destroy();
}

INSTANTIATE_TEST_SUITE_P(Servers, RuleProviderHTTP, ::testing::Values(Server::Python, Server::Nginx),
                         [](const auto& info) { return info.param == Server::Python ? "python" : "nginx"; });

}  // namespace
}  // namespace core::rules::provider
