/*
 * Exercises the proxy-set provider from its plain functions up to whole providers. The content
 * parser and the subscription header reader are called directly with tables of input;
 * configuration entries are then parsed from short YAML texts, and the resulting providers are run
 * against a file or a local HTTP server. Coroutines are driven to their end with BlockOn, and
 * where pulls matter a fake clock moves the pull loop. Subscription fetches run in the background
 * after a load, so their effects are waited for, not read at once. The home directory is state of
 * the whole process, so each test that builds a provider declares a HomeDir first.
 */
#include "core/adapter/provider/proxy_set.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/common/net/wrapper.h"
#include "core/common/utils/base64.h"
#include "core/constant/path.h"
#include "core/testing/fake_clock.h"
#include "core/testing/http_probe.h"
#include "core/testing/wait.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"

namespace core::adapter::provider {
namespace {

using namespace std::chrono_literals;
using constant::provider::VehicleType;

// Keeps the list's order, so comparing the result checks the order as well as the names.
std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// The conversion result is dereferenced unchecked, so the text has to be a valid YAML mapping.
cfg::Map MapOf(const std::string& yaml) { return cfg::FromYAML(YAML::Load(yaml))->AsMap(); }

// The jp entry stands between the two hk entries so that filter order and document order give
// different results. Direct entries parse without a server or port.
const char* const kThree =
    "proxies:\n"
    "- {name: hk-1, type: direct}\n"
    "- {name: jp-1, type: direct}\n"
    "- {name: hk-2, type: direct}\n";

// A backtick separates filter pieces, and each piece walks the whole document. With "hk`-1" the
// first piece takes hk-1 and hk-2; the second matches hk-1 and jp-1, but hk-1 is taken already, so
// the result is hk-1, hk-2, jp-1.
TEST(ProxySetContent, FilterWalkAndErrors) {
  // The subscription form is base64 over one share link per line; the part after '#' becomes the
  // proxy's name.
  const std::string subscription = utils::EncodeBase64(
      "ss://aes-128-gcm:x@127.0.0.1:8388#s1\nss://aes-128-gcm:x@127.0.0.1:8389#s2\n");
  struct Case {
    const char* what;
    std::string filter, excludeFilter, excludeType;
    std::string content;
    std::vector<std::string> want;
    std::string err;  // non-empty: the error's text starts with it
  };
  // An empty result is an error, and its text depends on whether a filter was given: "us" blames
  // the filter, while "." as exclude filter says the file has no proxy. Excluded types are split
  // at '|' and compared without letter case, so "ss|Vmess" drops both a (SS) and b (vmess) before
  // they are parsed.
  const std::vector<Case> cases = {
      {"no filter", "", "", "", kThree, {"hk-1", "jp-1", "hk-2"}, ""},
      {"filters in order, then document order", "jp`hk", "", "", kThree, {"jp-1", "hk-1", "hk-2"}, ""},
      {"a name taken by the first filter is not taken again", "hk`-1", "", "", kThree, {"hk-1", "hk-2", "jp-1"}, ""},
      {"exclude filter", "", "jp", "", kThree, {"hk-1", "hk-2"}, ""},
      {"all excluded with a filter", "us", "", "", kThree, {},
       "doesn't match any proxy, please check your filter"},
      {"all excluded by exclude filter", "", ".", "", kThree, {}, "file doesn't have any proxy"},
      {"all excluded by type, ignoring case", "", "", "DIRECT", kThree, {}, "file doesn't have any proxy"},
      {"exclude type with a bar", "", "", "ss|Vmess",
       "proxies: [{name: a, type: SS}, {name: b, type: vmess}, {name: c, type: direct}]", {"c"}, ""},
      // The space makes " Vmess" match nothing: the broken vmess entry reaches the proxy parser.
      {"exclude type pieces are not trimmed", "", "", "ss| Vmess",
       "proxies: [{name: a, type: SS}, {name: b, type: vmess}, {name: c, type: direct}]", {}, "proxy 1 error: "},
      {"no type dropped with exclude type", "", "", "ss", "proxies: [{name: a}, {name: c, type: direct}]", {"c"}, ""},
      {"no type reaches the parser without it", "", "", "", "proxies: [{name: a}, {name: c, type: direct}]", {},
       "proxy 0 error: missing type"},
      {"name not a text is dropped", "", "", "", "proxies: [{name: 5, type: direct}, {name: c, type: direct}]",
       {"c"}, ""},
      // The duplicate would fail to parse if it got that far.
      {"duplicate dropped silently", "", "", "",
       "proxies: [{name: a, type: direct}, {name: a, type: nonsense}]", {"a"}, ""},
      {"empty list", "", "", "", "proxies: []", {}, "file doesn't have any proxy"},
      {"missing key", "", "", "", "other: 1", {}, "file must have a `proxies` field"},
      {"null key", "", "", "", "proxies:", {}, "file must have a `proxies` field"},
      {"subscription", "", "", "", subscription, {"s1", "s2"}, ""},
      {"subscription filtered", "2", "", "", subscription, {"s2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Patterns are compiled here and content is read only in the call below, so the parser must be
    // built even for rows that expect an error.
    Result<ProxyListParser> parser = proxiesParseAndFilter(c.filter, c.excludeFilter, c.excludeType, "");
    ASSERT_TRUE(parser.ok()) << parser.error().Message();
    Result<std::vector<constant::ProxyPtr>> got = (*parser)(c.content);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      // A prefix is enough because the rest can come from a deeper parser. The index in "proxy 1
      // error: " is the zero-based place in the document: entry 0 was dropped by type and still
      // counts.
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Names(*got), c.want);
  }
}

// The text is well-formed YAML, but its root is a sequence, not a mapping, so the YAML step
// rejects it. The subscription step is tried next and fails too; one message then carries both
// reasons, the YAML one first.
TEST(ProxySetContent, NeitherYamlNorSubscriptionNamesBoth) {
  Result<ProxyListParser> parser = proxiesParseAndFilter("", "", "", "");
  ASSERT_TRUE(parser.ok());
  Result<std::vector<constant::ProxyPtr>> got = (*parser)("- a\n- b\n");
  ASSERT_FALSE(got.ok());
  const std::string text = got.error().Message();
  EXPECT_TRUE(text.starts_with("yaml: ")) << text;
  EXPECT_TRUE(text.ends_with(", convert v2ray subscribe error: format invalid")) << text;
}

// One bad piece rejects the whole filter: "hk" compiles, "(" does not. The two prefixes tell the
// user which option to correct.
TEST(ProxySetContent, BadFilters) {
  Result<ProxyListParser> p = proxiesParseAndFilter("hk`(", "", "", "");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Message().starts_with("invalid filter regex: ")) << p.error().Message();
  p = proxiesParseAndFilter("", "[", "", "");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Message().starts_with("invalid excludeFilter regex: ")) << p.error().Message();
}

// The hop in use is made visible by dialing: no proxy of that name is registered, so the lookup
// fails and the error names the hop. Entry a has a hop of its own and entry b has none; both must
// end up with provider-hop.
TEST(ProxySetContent, DialerProxyReplacesTheEntrysOwn) {
  Result<ProxyListParser> parser = proxiesParseAndFilter("", "", "", "provider-hop");
  ASSERT_TRUE(parser.ok());
  auto got = (*parser)(
      "proxies: [{name: a, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: x, dialer-proxy: "
      "own-hop}, {name: b, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: x}]");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // The destination only has to be filled in; the failed hop lookup ends the dial before anything
  // is sent to it.
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = 9;
  for (const auto& p : *got) {
    Result<constant::ConnPtr> c = BlockOn(p->Dial(m));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "proxyName[provider-hop] not found");
  }
}

// There are three outcomes: figures, no information, or an error. The main part needs its fixed
// order and the space after each semicolon, while expire is found anywhere, even in front, as in
// the row that yields 9. The largest 64-bit value, 9223372036854775807, is accepted and one more
// is an error.
TEST(SubscriptionInfo, HeaderTable) {
  struct Case {
    const char* text;
    std::optional<SubscriptionInfo> want;
    bool err;
  };
  const std::vector<Case> cases = {
      {"upload=1; download=2; total=3; expire=4", SubscriptionInfo{1, 2, 3, 4}, false},
      {"UPLOAD=1; Download=2; Total=3", SubscriptionInfo{1, 2, 3, 0}, false},
      {"x expire=9; upload=10; download=20; total=30", SubscriptionInfo{10, 20, 30, 9}, false},
      {"upload=1;download=2;total=3", std::nullopt, false},
      {"download=2; upload=1; total=3", std::nullopt, false},
      {"", std::nullopt, false},
      {"upload=1; download=2; total=9223372036854775807", SubscriptionInfo{1, 2, INT64_MAX, 0}, false},
      {"upload=1; download=2; total=9223372036854775808", std::nullopt, true},
      {"upload=1; download=2; total=3; expire=99999999999999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::optional<SubscriptionInfo>> got = NewSubscriptionInfo(c.text);
    if (c.err) {
      // Overflow must not look like a text in another form, which succeeds with an empty optional.
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find("value out of range"), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The optional itself is compared, so rows that want no information are checked here as well.
    EXPECT_EQ(*got, c.want);
  }
}

// A home directory of the test's own, restored afterwards.
class HomeDir {
 public:
  // The old path is saved before the new one is set. The process id and the counter together keep
  // directories apart, both between test processes running at once and between instances in one
  // process.
  HomeDir() : old_(constant::Path.HomeDir()) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorl-proxy-set-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    constant::Path.SetHomeDir(dir_.string());
  }
  ~HomeDir() {
    constant::Path.SetHomeDir(old_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }
  std::string str() const { return dir_.string(); }

 private:
  // Shared by all instances and not atomic, so instances are to be created from one thread at a
  // time.
  static inline int counter_ = 0;
  std::string old_;
  std::filesystem::path dir_;
};

// Replaces the whole file. The stream is flushed and closed on return, so an Update that follows
// reads the complete text. The parent directory must exist already.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::trunc);
  f << data;
}

TEST(ParseProxyProvider, Table) {
  HomeDir home;
  struct Case {
    const char* what;
    std::string yaml;
    std::string err;  // exact text; empty: success
  };
  // The home directory rule binds HTTP sources only: /etc/x.yaml is refused for http and accepted
  // for file. Success does not need the file to exist, since its content is read only by Initial.
  // A bad expected-status is refused even when health checks are off.
  const std::vector<Case> cases = {
      {"no type", "{path: a.yaml}", "key 'type' missing"},
      {"type in capitals", "{type: File, path: a.yaml}", "unsupport vehicle type: File"},
      {"other type", "{type: inline}", "unsupport vehicle type: inline"},
      {"http path outside home", "{type: http, url: 'http://127.0.0.1/x', path: /etc/x.yaml}",
       "path is not subpath of home directory: /etc/x.yaml"},
      {"bad expected status", "{type: file, path: a.yaml, health-check: {expected-status: abc}}", "?"},
      {"bad expected status with checks off", "{type: file, path: a.yaml, health-check: {enable: false, "
       "expected-status: abc}}", "?"},
      {"bad filter", "{type: file, path: a.yaml, filter: '('}", "?"},
      {"file path outside home", "{type: file, path: /etc/x.yaml}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = ParseProxyProvider("p", MapOf(c.yaml));
    if (c.err.empty()) {
      EXPECT_TRUE(p.ok()) << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p.ok());
    // "?" marks rows that must fail but whose wording is left open.
    if (c.err != "?") {
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
  // Callers can test the kind of error with Is, although the message has the offending value
  // appended. The relative path ../x is resolved against the home directory and so leaves it.
  auto bad = ParseProxyProvider("p", MapOf("{type: File}"));
  EXPECT_TRUE(bad.error().Is(ErrVehicleType));
  bad = ParseProxyProvider("p", MapOf("{type: http, url: 'http://127.0.0.1/x', path: ../x}"));
  EXPECT_TRUE(bad.error().Is(ErrNotSubPath));
}

TEST(ParseProxyProvider, OptionsAndVehicles) {
  HomeDir home;
  auto get = [](const std::string& yaml) {
    auto p = ParseProxyProvider("p", MapOf(yaml));
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // The cast is unchecked: it relies on ParseProxyProvider building a ProxySetProvider, whose
    // Vehicle() and healthCheck() are read below.
    return std::static_pointer_cast<ProxySetProvider>(*p);
  };
  // Hashed file under proxies/, shared by providers with the same URL.
  auto a = get("{type: http, url: 'http://127.0.0.1:1/sub'}");
  auto b = get("{type: http, url: 'http://127.0.0.1:1/sub'}");
  EXPECT_EQ(a->VehicleType(), VehicleType::HTTP);
  EXPECT_EQ(a->Vehicle()->Path(), constant::Path.GetPathByHash("proxies", "http://127.0.0.1:1/sub"));
  EXPECT_TRUE(a->Vehicle()->Path().starts_with(home / "proxies/"));
  EXPECT_EQ(a->Vehicle()->Path(), b->Vehicle()->Path());

  // A relative path is resolved against the home directory; its sub directory need not exist yet.
  auto f = get("{type: file, path: sub/a.yaml}");
  EXPECT_EQ(f->VehicleType(), VehicleType::File);
  EXPECT_EQ(f->Vehicle()->Path(), home / "sub/a.yaml");

  // Checks off: no interval, the URL kept, lazy by default.
  auto off = get("{type: file, path: a.yaml, health-check: {enable: false, url: 'http://t/', interval: 30}}");
  EXPECT_EQ(off->healthCheck()->url(), "http://t/");
  EXPECT_EQ(off->healthCheck()->interval(), 0u);
  EXPECT_TRUE(off->healthCheck()->lazy());

  // Weak typing and keys in other letter cases.
  auto on = get("{Type: file, PATH: a.yaml, Health-Check: {ENABLE: 1, Url: 'http://t/', interval: '30', "
                "lazy: 0}}");
  // ENABLE 1 and lazy 0 are taken as booleans and '30' as a number. The interval coming through as
  // 30 also shows that enable was read as true, because a disabled check reports 0.
  EXPECT_EQ(on->healthCheck()->url(), "http://t/");
  EXPECT_EQ(on->healthCheck()->interval(), 30u);
  EXPECT_FALSE(on->healthCheck()->lazy());

  // Underscores are not dashes here: the options stay at their defaults.
  auto under = get("{type: file, path: a.yaml, health_check: {enable: true, url: 'http://t/', interval: 30}}");
  EXPECT_EQ(under->healthCheck()->url(), "");
  EXPECT_EQ(under->healthCheck()->interval(), 0u);

  // A negative interval counts as none.
  auto neg = get("{type: file, path: a.yaml, health-check: {enable: true, url: 'http://t/', interval: -5}}");
  // The stored interval is unsigned, so a plain conversion of -5 to 32 bits would give 4294967291,
  // a practically endless period.
  EXPECT_EQ(neg->healthCheck()->interval(), 0u);
}

// Follows a file provider through its states: empty at version 0, loaded at version 1, version 2
// after a change, and still version 2 after a failed update.
TEST(ProxySetProvider, FileProvider) {
  HomeDir home;
  WriteFile(home / "list.yaml", kThree);
  auto p = ParseProxyProvider("local", MapOf("{type: file, path: list.yaml, filter: hk}"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& provider = static_cast<ProxySetProvider&>(**p);
  EXPECT_EQ(provider.Version(), 0u);
  EXPECT_TRUE(provider.Proxies().empty());
  nlohmann::json before = nlohmann::json::parse(*provider.MarshalJSON());
  EXPECT_TRUE(before["updatedAt"].is_null());

  // An Error is true when something failed, so ASSERT_FALSE here means success.
  ASSERT_FALSE(BlockOn(provider.Initial()));
  EXPECT_EQ(provider.Version(), 1u);
  EXPECT_EQ(Names(provider.Proxies()), (std::vector<std::string>{"hk-1", "hk-2"}));
  EXPECT_FALSE(provider.GetSubscriptionInfo());

  nlohmann::json j = nlohmann::json::parse(*provider.MarshalJSON());
  EXPECT_EQ(j["name"], "local");
  EXPECT_EQ(j["type"], "Proxy");
  EXPECT_EQ(j["vehicleType"], "File");
  EXPECT_TRUE(j["subscriptionInfo"].is_null());
  EXPECT_TRUE(j["updatedAt"].is_string());
  EXPECT_EQ(j["proxies"].size(), 2u);
  // nlohmann::json keeps object keys sorted, so this checks which keys exist, not the order in
  // which they were written.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "proxies", "subscriptionInfo", "testUrl", "type", "updatedAt",
                                            "vehicleType"}));

  // Update of unchanged content keeps the version; new content adds one.
  ASSERT_FALSE(BlockOn(provider.Update()));
  EXPECT_EQ(provider.Version(), 1u);
  // The new name has to match the provider's hk filter as well, or the update would fail as an
  // empty list.
  WriteFile(home / "list.yaml", "proxies: [{name: hk-9, type: direct}]");
  ASSERT_FALSE(BlockOn(provider.Update()));
  EXPECT_EQ(provider.Version(), 2u);
  EXPECT_EQ(Names(provider.Proxies()), (std::vector<std::string>{"hk-9"}));
  // Content that does not parse leaves both.
  WriteFile(home / "list.yaml", "proxies: []");
  EXPECT_TRUE(BlockOn(provider.Update()));
  EXPECT_EQ(provider.Version(), 2u);
  EXPECT_EQ(Names(provider.Proxies()), (std::vector<std::string>{"hk-9"}));
}

// An interval is configured on purpose: had the failed load still started the pull loop, the fake
// clock would show a sleeper.
TEST(ProxySetProvider, FirstLoadFailureLeavesItEmpty) {
  HomeDir home;
  test::HttpProbeServer server(404);
  auto clock = std::make_shared<test::FakeClock>();
  auto p = ParseProxyProvider("sub", MapOf("{type: http, interval: 60, url: '" + server.URL("/sub") + "'}"), clock);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Error err = BlockOn((*p)->Initial());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "404 X");
  auto& provider = static_cast<ProxySetProvider&>(**p);
  EXPECT_EQ(provider.Version(), 0u);
  EXPECT_TRUE(provider.Proxies().empty());
  EXPECT_EQ(clock->Sleepers(), 0u);  // no pull loop
  EXPECT_EQ(server.Requests(), 1);   // and no subscription fetch
}

// Counts entries equal to the whole string, not those that merely contain it.
size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// The pull loop is stepped by hand: note how many sleeps have started, advance one interval, then
// wait for the next sleep to start. That next sleep means the pull has finished, so its result can
// be checked without a race.
TEST(ProxySetProvider, HttpVersionsPullsAndSubscription) {
  HomeDir home;
  test::HttpProbeServer server(200);
  server.SetBody(kThree);
  server.SetHeader("subscription-userinfo: upload=1; download=2; total=3; expire=4");
  auto clock = std::make_shared<test::FakeClock>();
  auto p = ParseProxyProvider("sub", MapOf("{type: http, interval: 60, url: '" + server.URL("/sub") + "'}"), clock);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto provider = std::static_pointer_cast<ProxySetProvider>(*p);
  EXPECT_EQ(provider->Version(), 0u);

  ASSERT_FALSE(BlockOn(provider->Initial()));
  EXPECT_EQ(provider->Version(), 1u);
  EXPECT_EQ(Names(provider->Proxies()), (std::vector<std::string>{"hk-1", "jp-1", "hk-2"}));
  // One download, then two subscription fetches that each find the header at once.
  ASSERT_TRUE(test::WaitUntil([&] { return Count(server.UserAgents(), "quorl") == 2; }));
  // The server having seen a request does not mean the provider has handled the reply, so the
  // figures get a wait of their own.
  ASSERT_TRUE(test::WaitUntil([&] { return provider->GetSubscriptionInfo().has_value(); }));
  EXPECT_EQ(*provider->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ(Count(server.UserAgents(), "Quantumultx"), 0u);
  // One download and two subscription fetches. Only two of the three requests carry the agent
  // "quorl", so the download is sent with a different one.
  EXPECT_EQ(server.Requests(), 3);
  nlohmann::json j = nlohmann::json::parse(*provider->MarshalJSON());
  EXPECT_EQ(j["vehicleType"], "HTTP");
  EXPECT_EQ(j["subscriptionInfo"], nlohmann::json::parse(R"({"Upload":1,"Download":2,"Total":3,"Expire":4})"));

  // A pull of the same content: no new version, no subscription fetch.
  ASSERT_TRUE(clock->BlockUntilSleepers(1));
  // Read before the clock moves; read afterwards, it could already include the new sleep, and the
  // wait would then expect one too many.
  uint64_t sleeps = clock->SleepsStarted();
  clock->Advance(60s);
  ASSERT_TRUE(clock->BlockUntilSleepsStarted(sleeps + 1));
  EXPECT_EQ(provider->Version(), 1u);
  // Three requests before and one pull now make four; a subscription fetch would show up as a
  // fifth.
  EXPECT_EQ(server.Requests(), 4);

  // A failed pull: nothing changes.
  server.SetStatus(500);
  sleeps = clock->SleepsStarted();
  clock->Advance(60s);
  // This wait also shows that the loop goes back to sleep after a failed pull and does not end.
  ASSERT_TRUE(clock->BlockUntilSleepsStarted(sleeps + 1));
  EXPECT_EQ(provider->Version(), 1u);
  EXPECT_EQ(provider->Proxies().size(), 3u);

  // New content: one version more, the new list, a new subscription fetch.
  server.SetStatus(200);
  server.SetBody("proxies: [{name: us-1, type: direct}]");
  server.SetHeader("subscription-userinfo: upload=5; download=6; total=7");
  sleeps = clock->SleepsStarted();
  clock->Advance(60s);
  ASSERT_TRUE(clock->BlockUntilSleepsStarted(sleeps + 1));
  EXPECT_EQ(provider->Version(), 2u);
  EXPECT_EQ(Names(provider->Proxies()), (std::vector<std::string>{"us-1"}));
  // The new header has no expire, so the field is 0; the earlier value 4 is not carried over.
  ASSERT_TRUE(test::WaitUntil([&] { return provider->GetSubscriptionInfo() == SubscriptionInfo{5, 6, 7, 0}; }));

  // Once the last handle goes, the server hears nothing more.
  ASSERT_TRUE(test::WaitUntil([&] { return Count(server.UserAgents(), "quorl") == 3; }));
  // Taken only after the third subscription fetch has reached the server; one still on its way
  // would raise the count later and look like a leak.
  const int seen = server.Requests();
  // The result object holds a handle too. Overwriting it with an error drops that one and the
  // reset drops the other; the provider stops only when both are gone.
  p = Error::New("released");
  provider.reset();
  // Releasing the handle does not wait for the tasks, so the pull loop's sleep must be seen to end
  // before the clock moves again.
  ASSERT_TRUE(test::WaitUntil([&] { return clock->Sleepers() == 0; }));
  // Ten intervals pass at once, so a surviving pull loop would come due.
  clock->Advance(600s);
  // The absence of a request cannot be waited for; this real pause gives a stray one time to
  // arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Requests(), seen);
}

// A fetch asks first as "quorl" and, when the reply has no usable header, again as "Quantumultx".
// No interval is set, so the test drives every refresh itself.
TEST(ProxySetProvider, SubscriptionFallsBackToSecondAgent) {
  HomeDir home;
  test::HttpProbeServer server(200);
  server.SetBody(kThree);
  auto p = ParseProxyProvider("sub", MapOf("{type: http, url: '" + server.URL("/sub") + "'}"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& provider = static_cast<ProxySetProvider&>(**p);
  ASSERT_FALSE(BlockOn(provider.Initial()));
  // No header: each of the two fetches asks twice.
  ASSERT_TRUE(test::WaitUntil([&] { return Count(server.UserAgents(), "Quantumultx") == 2; }));
  EXPECT_EQ(Count(server.UserAgents(), "quorl"), 2u);
  // One download plus two fetches of two requests each: 1 + 2 * 2 = 5.
  EXPECT_EQ(server.Requests(), 5);
  EXPECT_FALSE(provider.GetSubscriptionInfo());

  // A header in form sets the figures; one out of range clears them again.
  server.SetHeader("subscription-userinfo: upload=1; download=2; total=3");
  server.SetBody("proxies: [{name: other, type: direct}]");
  // The body is changed together with the header because an update with unchanged content starts
  // no subscription fetch, and the new header would go unread.
  ASSERT_FALSE(BlockOn(provider.Update()));
  EXPECT_EQ(provider.Version(), 2u);
  ASSERT_TRUE(test::WaitUntil([&] { return provider.GetSubscriptionInfo() == SubscriptionInfo{1, 2, 3, 0}; }));
  // The earlier figures have to be in place before this step, or finding none at the end would
  // prove nothing.
  server.SetHeader("subscription-userinfo: upload=1; download=2; total=99999999999999999999");
  server.SetBody("proxies: [{name: third, type: direct}]");
  ASSERT_FALSE(BlockOn(provider.Update()));
  EXPECT_EQ(provider.Version(), 3u);
  ASSERT_TRUE(test::WaitUntil([&] { return !provider.GetSubscriptionInfo().has_value(); }));
}

// A connection with a chain of names; counts its Close calls.
class ChainConn final : public net::WrapperConnOf<constant::Conn, net::Conn> {
 public:
  // There is no inner connection; the overrides answer from constants or from the chain and never
  // reach for one.
  explicit ChainConn(constant::Chain chain) : WrapperConnOf(nullptr), chain_(std::move(chain)) {}
  // Repeated calls are counted, not ignored, so a double close would show as 2.
  Error Close() override {
    closes++;
    return Error();
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

  // Atomic so that it can be read while another thread closes the connection.
  std::atomic<int> closes{0};

 private:
  constant::Chain chain_;
};

// A connection belongs to the provider when its chain holds the provider's exact name at some
// place. The first chain has "local" in the middle; the second shares the proxy hk-1 and has
// "locals", which must not match as a prefix.
TEST(ProxySetProvider, InitialClosesOnlyItsConnections) {
  HomeDir home;
  WriteFile(home / "list.yaml", kThree);
  // This manager is shared by the whole process, so the tracker that survives Initial is closed at
  // the end to leave nothing behind for other tests.
  auto& manager = tunnel::statistic::DefaultManager();
  auto through = std::make_shared<ChainConn>(constant::Chain{"hk-1", "local", "outer"});
  auto other = std::make_shared<ChainConn>(constant::Chain{"hk-1", "locals"});
  auto meta = [] { return std::make_shared<constant::Metadata>(); };
  // Creating a tracker registers it with the manager, which is how Initial finds the connection.
  auto t1 = tunnel::statistic::NewTCPTracker(through, &manager, meta(), nullptr, 0, 0, false);
  auto t2 = tunnel::statistic::NewTCPTracker(other, &manager, meta(), nullptr, 0, 0, false);

  auto p = ParseProxyProvider("local", MapOf("{type: file, path: list.yaml}"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_FALSE(BlockOn((*p)->Initial()));
  EXPECT_EQ(through->closes.load(), 1);
  EXPECT_EQ(other->closes.load(), 0);
  // A closed connection must also leave the manager, while the other one stays listed.
  EXPECT_EQ(manager.Get(t1->ID()), nullptr);
  EXPECT_NE(manager.Get(t2->ID()), nullptr);
  (void)t2->Close();
}

}  // namespace
}  // namespace core::adapter::provider
