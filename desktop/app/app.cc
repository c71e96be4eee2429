/*
 * Carries out what the page and the tray ask for: logging in, switching the connection, choosing a
 * region and describing the pictures. A successful login writes the service's answer into the
 * store, and later switches and region changes read the server map and the region back from there.
 * InitConfig has to run before anything that uses the store, and startup before events can reach
 * the page. Both switch entry points hold the same mutex around setVPN, and a refused switch
 * leaves the on/off flag and the tray's mark as they were.
 */
#include "desktop/app/app.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "core/common/runtime.h"
#include "core/hub/executor/executor.h"
#include "core/lib/lib.h"
#include "core/log/log.h"
#include "desktop/constant/config.h"
#include "desktop/constant/proxy.h"

namespace desktop::app {

using Json = nlohmann::ordered_json;
using constant::ServerMap;

namespace {

constexpr std::string_view kProxyHost = "127.0.0.1";
constexpr std::string_view kProxyPort = "15715";

class LibCore final : public Core {
 public:
  explicit LibCore(std::chrono::milliseconds wait) : wait_(wait) {}
  bool StartProxy(std::string_view text) override {
    if (!core::lib::StartProxy(text)) return false;
    // A connection shown as on while nothing listens is a failed start.
    std::optional<std::vector<std::string>> failed = core::lib::FailedListeners(wait_);
    // Success needs both a value and an empty list. No value counts as a failed start, and so does
    // a list naming a single listener.
    return failed && failed->empty();
  }
  bool UpdateConfig(std::string_view text) override { return core::lib::UpdateConfig(text); }
  void Shutdown() override { core::BlockOn(core::hub::executor::Shutdown()); }

 private:
  std::chrono::milliseconds wait_;
};

class ClientService final : public Service {
 public:
  explicit ClientService(constant::ServiceOptions options) : client_(std::move(options)) {}
  Result<constant::LoginModel> Login(const std::string& email, const std::string& password,
                                     bool automatic) override {
    return core::BlockOn(client_.Login(email, password, automatic));
  }
  bool CheckVersion() override { return core::BlockOn(client_.CheckVersion()); }

 private:
  constant::ServiceClient client_;
};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The region is lower-cased for the lookup, so a stored "US" finds the key "us". An unknown region
// is not an error here: it gives an empty list, and the configuration is then built without
// servers.
std::vector<constant::Reality> RegionServers(const ServerMap& map, const std::string& region) {
  auto it = map.find(Lower(region));
  return it == map.end() ? std::vector<constant::Reality>{} : it->second;
}

}  // namespace

std::unique_ptr<Core> MakeLibCore(std::chrono::milliseconds listen_wait) {
  return std::make_unique<LibCore>(listen_wait);
}

std::unique_ptr<Service> MakeClientService(constant::ServiceOptions options) {
  return std::make_unique<ClientService>(std::move(options));
}

LoginInfo MakeLoginInfo(int64_t login_status, std::string login_msg, int64_t user_status, std::string user_msg,
                        std::string expired_date, std::string notification_msg) {
  LoginInfo i;
  i.LoginStatus = login_status;
  i.LoginMsg = std::move(login_msg);
  i.UserStatus = user_status;
  i.UserMsg = std::move(user_msg);
  i.ExpiredDate = std::move(expired_date);
  i.NotificationMsg = std::move(notification_msg);
  return i;
}

nlohmann::json ToJSON(const LoginInfo& info) {
  return nlohmann::json{{"LoginStatus", info.LoginStatus}, {"LoginMsg", info.LoginMsg},
                        {"UserStatus", info.UserStatus},   {"UserMsg", info.UserMsg},
                        {"ExpiredDate", info.ExpiredDate}, {"NotificationMsg", info.NotificationMsg}};
}

App::App(constant::Paths paths, Core& core, Service& service)
    : paths_(std::move(paths)), core_(core), service_(service) {}

App::~App() = default;

void App::InitConfig(const std::string& path) {
  Result<std::unique_ptr<constant::DataBase>> db = constant::DataBase::Open(path);
  if (!db) {
    std::printf("InitConfig: %s\n", db.error().Message().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  // Nearly every method that uses db_ dereferences it untested, so this assignment must come
  // before them; shutdown is the one that checks.
  db_ = std::move(*db);
}

void App::startup(PageRuntime& runtime) {
  // Set before the tray starts, because the tray's switch callback ends in Emit, which drops
  // events while ctx_ is null. The hooks below hold the runtime by reference, so it must outlive
  // the tray's use of them.
  ctx_ = &runtime;
  const int mode = db_->VPNMode();
  systray::WindowHooks hooks{[&runtime] { runtime.Show(); }, [&runtime] { runtime.Quit(); }};
  // onlySysProxy_ is not set here from the stored mode. It changes only through SetOnlySysProxy,
  // which the tray receives as its mode callback.
  tray_.InitTray(std::move(hooks), mode, [this](bool on) { SendVpnStatusEvent(on); },
                 [this](bool only) { SetOnlySysProxy(only); });
  runtime.LogDebug(fmt::format("version: {}", constant::kAppVersion));
}

void App::shutdown() {
  if (db_) db_->Close();
}

// Takes no lock and leaves a running connection alone; the new mode counts from the next switch to
// on.
void App::SetOnlySysProxy(bool only) {
  onlySysProxy_ = only;
  db_->SetVPNMode(only ? 1 : 0);
}

void App::Emit(std::string_view name, const nlohmann::json& value) {
  // Loaded once, so the pointer tested is the pointer called.
  if (PageRuntime* rt = ctx_.load()) rt->Emit(name, value);
}

// Callers hold switch_mu_. Switching off always reports success. Switching on first clears the
// system proxy, since TUN mode sets none and an earlier setting would otherwise stay in force; it
// then fails if the stored map cannot be decoded or the core refuses the text.
bool App::setVPN(bool on) {
  const std::string proxy_file = paths_.SystemProxyFile();
  if (!on) {
    core_.Shutdown();
    (void)constant::DisableProxyIn(proxy_file);
    return true;
  }
  (void)constant::DisableProxyIn(proxy_file);
  const std::string config = db_->Config();
  const std::string region = db_->Region();
  Result<ServerMap> map = constant::DecodeServerMap(config);
  if (!map) return false;
  // Read once, so the configuration text and the proxy setting agree even if the tray changes the
  // mode meanwhile.
  const bool only = onlySysProxy_;
  const std::string text = constant::GetConfig(RegionServers(*map, region), only);
  if (only) (void)constant::EnableProxyIn(proxy_file, fmt::format("http://{}:{}", kProxyHost, kProxyPort));
  return core_.StartProxy(text);
}

void App::UpdateVpnStatus(bool on) {
  std::lock_guard lock(switch_mu_);
  if (!setVPN(on)) return;
  isStart_ = on;
  tray_.UpdateStatus(on);
}

// Unlike UpdateVpnStatus, this also tells the page. The lock is held through the event and the
// tray update, so both follow the order of the switches.
void App::SendVpnStatusEvent(bool on) {
  std::lock_guard lock(switch_mu_);
  if (!setVPN(on)) return;
  isStart_ = on;
  Emit("vpnStatus", on);
  tray_.UpdateStatus(on);
}

LoginInfo App::Login(bool automatic, const std::string& email_in, const std::string& password_in) {
  LoginInfo info;
  std::string email = email_in;
  std::string password = password_in;
  if (automatic) {
    email = db_->Email();
    password.clear();
    // An automatic login needs a stored address; without one the service is not asked.
    if (email.empty()) return MakeLoginInfo(5, "自动登录失败");
  }
  Result<constant::LoginModel> res = service_.Login(email, password, automatic);
  if (!res) {
    std::printf("login failed: %s\n", res.error().Message().c_str());
    std::fflush(stdout);
    return MakeLoginInfo(5, "网络错误");
  }
  const constant::LoginModel& m = *res;
  info.LoginStatus = m.LoginStatus.value_or(0);
  if (info.LoginStatus != 0) {
    // A refusal with text sets UserStatus to 100; one without text keeps 0 and an empty message.
    // Neither touches the store.
    if (m.LoginText) {
      info.LoginMsg = *m.LoginText;
      info.UserStatus = 100;
    }
    return info;
  }
  if (m.UserStatus) info.UserStatus = *m.UserStatus;
  if (m.UserText) info.UserMsg = *m.UserText;
  // Without an expiry date the statuses and text still go back to the caller, but nothing is
  // stored.
  if (!m.User || !m.User->ExpiredDate) return info;
  const constant::User& user = *m.User;
  info.ExpiredDate = *user.ExpiredDate;
  // The notice is repeated at each login until CacheNotificationMsg has stored the same text.
  if (user.Noti && *user.Noti != db_->Notification()) info.NotificationMsg = *user.Noti;

  const constant::Traffic* traffic = user.Traffic ? &*user.Traffic : nullptr;
  const bool has_map = traffic && traffic->Conf2;
  db_->SetUserStatus(static_cast<int>(info.UserStatus));
  db_->SetExpiredDate(info.ExpiredDate);
  db_->SetLoginStatus(static_cast<int>(info.LoginStatus));
  db_->SetEmail(user.Email.value_or(""));
  db_->SetConfig(has_map && traffic->Conf2JSON ? *traffic->Conf2JSON : "{}");

  // Pictures only for the regions the server map offers.
  auto offered = [&](const std::string& code) { return has_map && traffic->Conf2->count(code) > 0; };
  Json background = Json::object();
  Json button = Json::object();
  if (traffic && traffic->Assets) {
    if (traffic->Assets->Background)
      for (const auto& [code, url] : *traffic->Assets->Background)
        if (offered(code)) background[code] = url;
    if (traffic->Assets->Button)
      for (const auto& [code, b] : *traffic->Assets->Button) {
        if (!offered(code)) continue;
        Json j = Json::object();
        if (b.Title) j["title"] = *b.Title;
        if (b.Url) j["url"] = *b.Url;
        button[code] = std::move(j);
      }
  }
  db_->SetBackgroundImg(background.dump());
  db_->SetButtonImg(button.dump());
  // The dump makes the event's value a string holding JSON, not an object.
  Emit("InitAssets", Json{{"background", background}, {"button", button}}.dump());
  return info;
}

bool App::IsLogin() { return db_->LoginStatus() == 0; }

void App::Logout() {
  core_.Shutdown();
  (void)constant::DisableProxyIn(paths_.SystemProxyFile());
  core::log::Debugln("logOut!");
  db_->Logout();
}

std::string App::GetExpiredDate() { return db_->ExpiredDate(); }

int App::GetUserStatus() { return db_->UserStatus(); }

std::string App::GetCurrentRegion() {
  std::string region = db_->Region();
  if (region.empty()) {
    region = "US";
    // Written back because setVPN reads the stored region directly and does not apply this
    // default.
    db_->SetRegion(region);
  }
  return region;
}

// The region is stored first in every case. While off that is enough, as the next start reads it;
// while on, the core is also sent the new region's servers.
void App::SetCurrentRegion(const std::string& region) {
  db_->SetRegion(region);
  if (!isStart_) return;
  Result<ServerMap> map = constant::DecodeServerMap(db_->Config());
  if (!map) {
    std::printf("SetCurrentRegion: JSON decoding of the server map failed: %s\n", map.error().Message().c_str());
    std::fflush(stdout);
    return;
  }
  (void)core_.UpdateConfig(constant::FormatConfig(RegionServers(*map, region)));
}

void App::SetTray(bool enabled) { tray_.TrayStatus(enabled); }

bool App::CheckVersion() { return service_.CheckVersion(); }

std::string App::GetVersion() { return std::string(constant::kAppVersion); }

// Replaces each stored address by a file name: "us" gives "us_background.png" and "us_button.png".
// One entry of the wrong type, or text that does not parse, makes the whole answer empty.
std::string App::GetAssets() {
  std::map<std::string, std::string> background;
  std::map<std::string, Json> button;
  try {
    Json bg = Json::parse(db_->BackgroundImg());
    Json bt = Json::parse(db_->ButtonImg());
    if (!bg.is_object() || !bt.is_object()) return "";
    for (const auto& [code, url] : bg.items()) {
      if (!url.is_string()) return "";
      background[code] = code + "_background.png";
    }
    for (const auto& [code, b] : bt.items()) {
      if (!b.is_object()) return "";
      Json out = Json::object();
      if (b.contains("title")) {
        if (!b["title"].is_string()) return "";
        out["title"] = b["title"];
      }
      if (b.contains("url")) {
        if (!b["url"].is_string()) return "";
        out["url"] = code + "_button.png";
      }
      button[code] = std::move(out);
    }
  } catch (const Json::exception&) {
    return "";
  }
  Json out = Json::object();
  // An empty map loses its key, so two empty maps give "{}", which differs from the empty string
  // returned for bad data.
  if (!background.empty()) out["background"] = background;
  if (!button.empty()) out["button"] = button;
  return out.dump();
}

void App::CacheNotificationMsg(const std::string& text) {
  // Empty text is ignored, so it cannot erase the notice Login compares with.
  if (!text.empty()) db_->SetNotification(text);
}

}  // namespace desktop::app
