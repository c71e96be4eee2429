/*
 * Turns a YAML `proxies` list or a text of share links into filtered proxies, and keeps a
 * provider's list current from a file or an HTTP source. ParseProxyProvider decodes the
 * configuration and builds the health check and the vehicle; NewProxySetProvider joins them with a
 * fetcher and a compiled parser. A new list goes to the inner record's onUpdate, which publishes
 * it, raises the version and spawns the follow-up work. Readers load whole snapshots from atomics
 * without a lock. The outer object is the handle whose destructor stops the loop, the fetcher and
 * the tasks that work on the inner record.
 */
#include "core/adapter/provider/proxy_set.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/adapter/parser.h"
#include "core/adapter/provider/share_link.h"
#include "core/common/context.h"
#include "core/common/structure/structure.h"
#include "core/common/task_group.h"
#include "core/common/timefmt.h"
#include "core/common/utils/strings.h"
#include "core/component/http/client.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"

namespace core::adapter::provider {

using constant::ProxyPtr;
using ProxyList = std::vector<ProxyPtr>;

namespace {

// Bounds the whole subscription fetch, not one request: both attempts share one context, so the
// second has only the time the first left over.
inline constexpr std::chrono::seconds kSubscriptionTimeout{90};

// Stays on the calling worker when there is one. A thread outside the runtime has no current
// worker and gets an executor of the default runtime.
Executor TaskExecutor() { return CurrentWorker() ? *CurrentWorker() : Runtime::Default().NextExecutor(); }

// Scans in order, so the first of several equal keys wins, and keys that are not strings are
// passed over. The result points into m and is valid only while m lives unchanged.
const cfg::Value* FindKey(const cfg::Map& m, std::string_view key) {
  for (const cfg::MapEntry& e : m) {
    if (e.key.IsString() && e.key.AsString() == key) return &e.value;
  }
  return nullptr;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The `proxies` list of a YAML document; nullopt when the key is missing.
Result<std::optional<std::vector<cfg::Map>>> DecodeProxySchema(std::string_view bytes) {
  YAML::Node node;
  try {
    // The YAML library reports bad syntax by throwing. The exception is turned into an Error here
    // so that the caller can go on to try share links.
    node = YAML::Load(std::string(bytes));
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
  Result<cfg::Value> v = cfg::FromYAML(node);
  if (!v.ok()) return v.error();
  if (v->IsNull()) return std::optional<std::vector<cfg::Map>>();
  // This must be an error and not nullopt, since the caller tries share links only after an error.
  // A body of plain text can load as one YAML string and reaches that second attempt through here.
  if (!v->IsMap()) return Error::New(fmt::format("yaml: cannot decode {} into a provider document", v->KindName()));
  const cfg::Value* proxies = FindKey(v->AsMap(), "proxies");
  // A `proxies:` key with nothing after it counts as missing. An empty list `[]` does not: it
  // gives an empty vector, which the parser later reports as a file without any proxy.
  if (!proxies || proxies->IsNull()) return std::optional<std::vector<cfg::Map>>();
  if (!proxies->IsList()) {
    return Error::New(fmt::format("yaml: cannot decode {} into the `proxies` list", proxies->KindName()));
  }
  std::vector<cfg::Map> out;
  out.reserve(proxies->AsList().size());
  for (const cfg::Value& e : proxies->AsList()) {
    if (!e.IsMap()) return Error::New(fmt::format("yaml: cannot decode {} into a proxy entry", e.KindName()));
    out.push_back(e.AsMap());
  }
  return std::optional<std::vector<cfg::Map>>(std::move(out));
}

// Accepts a complete decimal number only. 9223372036854775808, one above the maximum, is out of
// range, while "12x" stops before the end of the text and is invalid syntax.
Result<int64_t> ParseInt64(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s));
  }
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

}  // namespace

// Reads the figures from a header value such as "upload=10; download=20; total=100; expire=5", in
// any letter case. The first three must stand in this order and with this spacing, otherwise the
// result is nullopt. The expiry is optional and may stand elsewhere; without it the field keeps
// its initial value. A number too large for 64 bits is an error, not nullopt.
Result<std::optional<SubscriptionInfo>> NewSubscriptionInfo(std::string_view text) {
  static const pcre::RegexpPtr kFields = *pcre::Regexp::Compile(R"(upload=(\d+); download=(\d+); total=(\d+))");
  static const pcre::RegexpPtr kExpire = *pcre::Regexp::Compile(R"(expire=(\d+))");
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> m = kFields->FindStringSubmatch(lower);
  // A match gives four strings: the whole match and the three groups.
  if (m.size() != 4) return std::optional<SubscriptionInfo>();
  SubscriptionInfo info;
  int64_t* fields[] = {&info.Upload, &info.Download, &info.Total};
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> n = ParseInt64(m[i + 1]);
    if (!n.ok()) return n.error();
    *fields[i] = *n;
  }
  std::vector<std::string> e = kExpire->FindStringSubmatch(lower);
  if (e.size() == 2) {
    Result<int64_t> n = ParseInt64(e[1]);
    if (!n.ok()) return n.error();
    info.Expire = *n;
  }
  return std::optional<SubscriptionInfo>(info);
}

// Compiles the filters once and returns a parser for repeated use. The parser owns copies of all
// it needs, so it may outlive these arguments, and a filter that does not compile fails here
// instead of at the first load.
Result<ProxyListParser> proxiesParseAndFilter(const std::string& filter, const std::string& excludeFilter,
                                              const std::string& excludeType, const std::string& dialerProxy) {
  Result<Filters> compiled = CompileFilters(filter, excludeFilter, excludeType);
  if (!compiled.ok()) return compiled.error();
  Filters f = std::move(*compiled);
  // An empty filter is still one pass of the walk, testing no name.
  if (f.filterRegs.empty()) f.filterRegs.push_back(*pcre::Regexp::Compile(""));
  // The two flags remember whether filters were given, because filterRegs can no longer tell: it
  // now holds at least one expression.
  return ProxyListParser([f = std::move(f), hasFilter = !filter.empty(), hasExclude = !excludeFilter.empty(),
                          dialerProxy](std::string_view bytes) -> Result<ProxyList> {
    std::optional<std::vector<cfg::Map>> entries;
    Result<std::optional<std::vector<cfg::Map>>> schema = DecodeProxySchema(bytes);
    if (schema.ok()) {
      entries = std::move(*schema);
    } else {
      Result<std::vector<cfg::Map>> links = ConvertsV2Ray(bytes);
      // Neither format fitted, so both errors are reported.
      if (!links.ok()) return Error::WrapAll("%w, %w", {schema.error(), links.error()});
      entries = std::move(*links);
    }
    if (!entries) return Error::New("file must have a `proxies` field");

    ProxyList out;
    std::set<std::string, std::less<>> taken;
    // The expressions form the outer loop, so the result is ordered by expression first and by
    // document position second. With the expressions b and then a, the entries a1, b1, a2 come out
    // as b1, a1, a2.
    for (const pcre::RegexpPtr& re : f.filterRegs) {
      for (size_t k = 0; k < entries->size(); ++k) {
        const cfg::Map& entry = (*entries)[k];
        if (!f.excludeTypeArray.empty()) {
          const cfg::Value* type = FindKey(entry, "type");
          // Once types are excluded, an entry without a readable type is dropped. With no excluded
          // types this test is not made and ParseProxy gets to judge the entry.
          if (!type || !type->IsString()) continue;
          bool excluded = false;
          for (const std::string& t : f.excludeTypeArray) excluded = excluded || EqualFold(t, type->AsString());
          if (excluded) continue;
        }
        const cfg::Value* nameValue = FindKey(entry, "name");
        if (!nameValue || !nameValue->IsString()) continue;
        const std::string& name = nameValue->AsString();
        // All name tests run before ParseProxy, so a malformed entry that the filters drop does
        // not fail the document.
        if (hasExclude && f.excludeFilterReg->MatchString(name)) continue;
        if (hasFilter && !re->MatchString(name)) continue;
        // The first entry with a name wins. This drops later duplicates in the document as well as
        // entries that an earlier expression already took.
        if (taken.contains(name)) continue;
        Result<std::shared_ptr<Proxy>> proxy = [&] {
          if (dialerProxy.empty()) return ParseProxy(entry);
          // The override goes into a copy because entries is walked again for the next expression.
          // It replaces an existing dialer-proxy value and is appended when there is none.
          cfg::Map copy = entry;
          bool set = false;
          for (cfg::MapEntry& e : copy) {
            if (e.key.IsString() && e.key.AsString() == "dialer-proxy") {
              e.value = cfg::Value(dialerProxy);
              set = true;
            }
          }
          if (!set) copy.push_back(cfg::MapEntry{cfg::Value("dialer-proxy"), cfg::Value(dialerProxy)});
          return ParseProxy(copy);
        }();
        // One bad entry that passed the filters rejects the whole document. The number in the
        // message counts from zero over the unfiltered entries.
        if (!proxy.ok()) return Error::Wrap(fmt::format("proxy {} error: %w", k), proxy.error());
        taken.insert(name);
        out.push_back(std::move(*proxy));
      }
    }
    if (out.empty()) {
      if (hasFilter) return Error::New("doesn't match any proxy, please check your filter");
      return Error::New("file doesn't have any proxy");
    }
    return out;
  });
}

// The inner record: what the provider's own tasks hold.
class proxySetProvider : public std::enable_shared_from_this<proxySetProvider> {
 public:
  explicit proxySetProvider(HealthCheckPtr hc) : healthCheck(std::move(hc)) {
    // Starts with an empty list and not null, because Proxies() dereferences the pointer even
    // before the first load.
    proxies.store(std::make_shared<const ProxyList>());
  }
  ~proxySetProvider() { tasks.Cancel(); }

  // The update hook: the list, then its version.
  void onUpdate(ProxyList list) {
    auto shared = std::make_shared<const ProxyList>(std::move(list));
    {
      // Keeps the stored list and the health check's list in step when two updates overlap. The
      // version is raised last, so a reader that sees the new number and then loads the list gets
      // that list or a later one.
      std::lock_guard lk(writeMu);
      proxies.store(shared, std::memory_order_release);
      healthCheck->setProxy(*shared);
      version.fetch_add(1, std::memory_order_release);
    }
    if (healthCheck->Auto()) {
      // The check runs as a task, so an update does not wait for its tests. Capturing self keeps
      // the record alive while the task uses it.
      tasks.SpawnFn(TaskExecutor(), [self = shared_from_this()]() -> Task<void> { co_await self->healthCheck->check(); });
    }
    getSubscriptionInfo();
  }

  void getSubscriptionInfo() {
    if (fetcher->VehicleType() != constant::provider::VehicleType::HTTP) return;
    tasks.SpawnFn(TaskExecutor(), [self = shared_from_this()]() -> Task<void> { co_await self->fetchSubscription(); });
  }

  Task<void> fetchSubscription() {
    // The reported type alone does not prove the class, so the cast is tested and another vehicle
    // ends the fetch quietly.
    const auto* vehicle = dynamic_cast<const resource::HTTPVehicle*>(fetcher->Vehicle().get());
    if (!vehicle) co_return;
    // Not a structured binding: clang refuses to capture one in the lambda below.
    std::pair<ContextPtr, CancelFunc> timeout = WithTimeout(Context::Background(), kSubscriptionTimeout);
    const ContextPtr& ctx = timeout.first;
    const CancelFunc& cancel = timeout.second;
    std::vector<std::shared_ptr<http::Body>> bodies;
    // Must run before every return from here on: it closes the bodies received so far and releases
    // the timeout.
    auto closeAll = [&] {
      for (auto& b : bodies) {
        if (b) (void)b->Close();
      }
      cancel();
    };
    std::string header;
    // The second user agent is tried only when the first answer lacks the header. A failed request
    // ends the fetch at once and leaves the stored figures as they were.
    for (const char* ua : {"quorl", "Quantumultx"}) {
      Task<Result<http::Response>> req =
          http::HttpRequest(ctx, vehicle->Url(), "GET", {{"User-Agent", {ua}}}, std::nullopt);
      Result<http::Response> r = co_await std::move(req);
      if (!r.ok()) {
        closeAll();
        co_return;
      }
      bodies.push_back(r->Body);
      header = std::string(utils::TrimSpace(r->Header.Get("subscription-userinfo")));
      if (!header.empty()) break;
    }
    // A missing header also keeps the earlier figures. A header that is present but unreadable or
    // incomplete clears them below.
    if (header.empty()) {
      closeAll();
      co_return;
    }
    Result<std::optional<SubscriptionInfo>> info = NewSubscriptionInfo(header);
    if (!info.ok()) {
      log::Warnln("[Provider] get subscription-userinfo: {}", info.error().Message());
      subscriptionInfo.store(nullptr);
    } else {
      subscriptionInfo.store(*info ? std::make_shared<const SubscriptionInfo>(**info) : nullptr);
    }
    closeAll();
  }

  // Closes the tracked connections whose chain contains this provider's name. They are collected
  // first and closed after the walk, so closing cannot disturb the set while Range goes through
  // it.
  void closeAllConnections() const {
    const std::string& name = fetcher->Name();
    std::vector<tunnel::statistic::TrackerPtr> hit;
    tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
      for (const std::string& c : t->Chains()) {
        if (c == name) {
          hit.push_back(t);
          break;
        }
      }
      return true;
    });
    for (const auto& t : hit) (void)t->Close();
  }

  // Null until NewProxySetProvider sets it, because the fetcher's hook needs a pointer to this
  // record first. The methods use it without a test.
  std::shared_ptr<resource::Fetcher<ProxyList>> fetcher;
  const HealthCheckPtr healthCheck;
  std::mutex writeMu;  // one update hook at a time
  // A published list is never changed, only replaced, so a reader can go on using its snapshot
  // during an update.
  std::atomic<std::shared_ptr<const ProxyList>> proxies;
  std::atomic<uint32_t> version{0};
  // Null while no figures are known.
  std::atomic<std::shared_ptr<const SubscriptionInfo>> subscriptionInfo;
  TaskGroup tasks{"proxy provider"};
};

// The stopping is done here and not left to the inner record, since running tasks hold that record
// and would delay its destructor. The tasks are cancelled after the fetcher is told to stop,
// because its hook spawns more of them.
ProxySetProvider::~ProxySetProvider() {
  inner_->healthCheck->close();
  (void)inner_->fetcher->Destroy();
  inner_->tasks.Cancel();
}

std::string ProxySetProvider::Name() const { return inner_->fetcher->Name(); }
constant::provider::VehicleType ProxySetProvider::VehicleType() const { return inner_->fetcher->VehicleType(); }
const constant::provider::VehiclePtr& ProxySetProvider::Vehicle() const { return inner_->fetcher->Vehicle(); }
std::optional<TimeSource::WallTime> ProxySetProvider::UpdatedAt() const { return inner_->fetcher->UpdatedAt(); }
Error ProxySetProvider::Destroy() { return inner_->fetcher->Destroy(); }
const HealthCheckPtr& ProxySetProvider::healthCheck() const { return inner_->healthCheck; }

// Returns a copy of the current snapshot; later updates do not reach it.
std::vector<ProxyPtr> ProxySetProvider::Proxies() const { return *inner_->proxies.load(std::memory_order_acquire); }
uint32_t ProxySetProvider::Version() const { return inner_->version.load(std::memory_order_acquire); }
Task<void> ProxySetProvider::HealthCheck() { return inner_->healthCheck->check(); }
void ProxySetProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                               std::string filter, unsigned interval) {
  inner_->healthCheck->registerHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter),
                                               interval);
}
void ProxySetProvider::Touch() { inner_->healthCheck->touch(); }

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  auto s = inner_->subscriptionInfo.load();
  if (!s) return std::nullopt;
  return *s;
}

Task<Error> ProxySetProvider::Initial() {
  // The local pointer keeps the record alive across the await even if the provider is released
  // meanwhile. Nothing after the await may use this object's own members.
  std::shared_ptr<proxySetProvider> in = inner_;
  Result<ProxyList> r = co_await in->fetcher->Initial();
  if (!r.ok()) co_return r.error();
  in->onUpdate(std::move(*r));
  in->getSubscriptionInfo();
  // Connections already tracked under this name are closed once the new list is in place. Update()
  // leaves them open.
  in->closeAllConnections();
  co_return Error();
}

Task<Error> ProxySetProvider::Update() {
  std::shared_ptr<proxySetProvider> in = inner_;
  auto r = co_await in->fetcher->Update();
  if (!r.ok()) co_return r.error();
  // Unchanged content skips the hook, so the version stays and no check starts. The content is
  // read only when it differs.
  if (!r->same) in->onUpdate(std::move(*r->content));
  co_return Error();
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  nlohmann::json proxies = nlohmann::json::array();
  for (const ProxyPtr& p : Proxies()) {
    Result<std::string> one = p->MarshalJSON();
    if (!one.ok()) return one.error();
    // Exceptions are off, so unreadable text becomes a discarded value and does not throw.
    proxies.push_back(nlohmann::json::parse(*one, nullptr, false));
  }
  nlohmann::json j = nlohmann::json::object();
  j["name"] = Name();
  j["proxies"] = std::move(proxies);
  if (std::optional<SubscriptionInfo> s = GetSubscriptionInfo()) {
    j["subscriptionInfo"] = {{"Upload", s->Upload}, {"Download", s->Download}, {"Total", s->Total}, {"Expire", s->Expire}};
  } else {
    // The key is written even without figures, as null; updatedAt below does the same before there
    // is an update time.
    j["subscriptionInfo"] = nullptr;
  }
  j["testUrl"] = inner_->healthCheck->url();
  j["type"] = std::string(constant::provider::String(Type()));
  if (std::optional<TimeSource::WallTime> at = UpdatedAt()) {
    j["updatedAt"] = FormatRFC3339Nano(*at);
  } else {
    j["updatedAt"] = nullptr;
  }
  j["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  return j.dump();
}

Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                const std::string& filter, const std::string& excludeFilter,
                                                const std::string& excludeType, const std::string& dialerProxy,
                                                constant::provider::VehiclePtr vehicle, HealthCheckPtr hc,
                                                TimeSourcePtr clock) {
  // The filters are compiled before the loop starts, so a bad expression returns without leaving a
  // loop behind.
  Result<ProxyListParser> parser = proxiesParseAndFilter(filter, excludeFilter, excludeType, dialerProxy);
  if (!parser.ok()) return parser.error();
  if (hc->Auto()) hc->startProcess();
  auto inner = std::make_shared<proxySetProvider>(std::move(hc));
  // The record owns the fetcher and the fetcher owns the hook. A strong pointer in the hook would
  // close that circle and the record would never be freed; with a weak one, an update that arrives
  // after its release is dropped.
  std::weak_ptr<proxySetProvider> weak = inner;
  auto onUpdate = [weak](ProxyList list) {
    if (auto in = weak.lock()) in->onUpdate(std::move(list));
  };
  inner->fetcher = resource::NewFetcher<ProxyList>(std::move(name), interval, std::move(vehicle), std::move(*parser),
                                                   std::move(onUpdate), std::move(clock));
  return std::make_shared<ProxySetProvider>(std::move(inner));
}

const Error ErrVehicleType = Error::New("unsupport vehicle type");
const Error ErrNotSubPath = Error::New("path is not subpath of home directory");

namespace {

// The initial values are what decoding starts from: the check is off, and lazy once enabled.
struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int64_t Interval = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static void Describe(structure::Fields<healthCheckSchema>& f) {
    f.Field("Enable", &healthCheckSchema::Enable, {{"provider", "enable,omitempty"}});
    f.Field("URL", &healthCheckSchema::URL, {{"provider", "url,omitempty"}});
    f.Field("Interval", &healthCheckSchema::Interval, {{"provider", "interval,omitempty"}});
    f.Field("Lazy", &healthCheckSchema::Lazy, {{"provider", "lazy,omitempty"}});
    f.Field("ExpectedStatus", &healthCheckSchema::ExpectedStatus, {{"provider", "expected-status,omitempty"}});
  }
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  healthCheckSchema HealthCheck;
  static void Describe(structure::Fields<proxyProviderSchema>& f) {
    f.Field("Type", &proxyProviderSchema::Type, {{"provider", "type"}});
    f.Field("Path", &proxyProviderSchema::Path, {{"provider", "path,omitempty"}});
    f.Field("URL", &proxyProviderSchema::URL, {{"provider", "url,omitempty"}});
    f.Field("Interval", &proxyProviderSchema::Interval, {{"provider", "interval,omitempty"}});
    f.Field("Filter", &proxyProviderSchema::Filter, {{"provider", "filter,omitempty"}});
    f.Field("ExcludeFilter", &proxyProviderSchema::ExcludeFilter, {{"provider", "exclude-filter,omitempty"}});
    f.Field("ExcludeType", &proxyProviderSchema::ExcludeType, {{"provider", "exclude-type,omitempty"}});
    f.Field("DialerProxy", &proxyProviderSchema::DialerProxy, {{"provider", "dialer-proxy,omitempty"}});
    f.Field("HealthCheck", &proxyProviderSchema::HealthCheck, {{"provider", "health-check,omitempty"}});
  }
};

}  // namespace

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name, const cfg::Map& mapping,
                                                                TimeSourcePtr clock) {
  static const structure::DecoderOption option{"provider", true, nullptr};
  proxyProviderSchema schema;
  if (Error err = structure::NewDecoder(option).Decode(mapping, &schema)) return err;

  // The statuses are parsed even when the check is disabled, so a malformed range fails the
  // provider either way.
  Result<utils::IntRanges<uint16_t>> expected = utils::NewIntRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected.ok()) return expected.error();

  // A negative check interval counts as none, like the pull interval.
  unsigned hcInterval = 0;
  if (schema.HealthCheck.Enable && schema.HealthCheck.Interval > 0) {
    // Caps the value before narrowing, which would otherwise wrap. With a 32-bit unsigned,
    // 5000000000 becomes 4294967295 and not 705032704.
    hcInterval = static_cast<unsigned>(
        std::min<int64_t>(schema.HealthCheck.Interval, std::numeric_limits<unsigned>::max()));
  }
  // Starts without proxies; onUpdate hands them over with setProxy after a load. The clock is
  // copied here because the call to NewProxySetProvider below still needs it.
  HealthCheckPtr hc = NewHealthCheck({}, schema.HealthCheck.URL, hcInterval, schema.HealthCheck.Lazy,
                                     std::move(*expected), HealthCheck::Env{{}, clock});

  constant::provider::VehiclePtr vehicle;
  if (schema.Type == "file") {
    vehicle = resource::NewFileVehicle(constant::Path.Resolve(schema.Path));
  } else if (schema.Type == "http") {
    std::string path;
    if (!schema.Path.empty()) {
      path = constant::Path.Resolve(schema.Path);
      // A configured path for the http type must pass this test. Without one, the path is derived
      // from the URL.
      if (!constant::Path.IsSafePath(path)) return Error::Wrap("%w: " + path, ErrNotSubPath);
    } else {
      path = constant::Path.GetPathByHash("proxies", schema.URL);
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path));
  } else {
    // An empty or unknown type ends here, before any loop has been started.
    return Error::Wrap("%w: " + schema.Type, ErrVehicleType);
  }

  Result<ProxySetProviderPtr> p =
      NewProxySetProvider(name, std::chrono::seconds(schema.Interval), schema.Filter, schema.ExcludeFilter,
                          schema.ExcludeType, schema.DialerProxy, std::move(vehicle), std::move(hc), std::move(clock));
  if (!p.ok()) return p.error();
  return constant::provider::ProxyProviderPtr(std::move(*p));
}

}  // namespace core::adapter::provider
