// The desktop application's one stateful object: the store, the tray, the
// login through the service and the connection switch.
//
// Its methods block (the core's start call parses the whole configuration,
// a login waits for the service): callers are the page bridge's workers and
// the tray's worker, never the window's main loop nor an io worker of the
// core. Connection switches run one at a time, whichever side asks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/app/runtime.h"
#include "desktop/constant/database.h"
#include "desktop/constant/paths.h"
#include "desktop/constant/service.h"
#include "desktop/constant/service_model.h"
#include "desktop/systray/tray.h"

namespace desktop::app {

using core::Result;

// The three calls the application makes into the core.
class Core {
 public:
  virtual ~Core() = default;
  // True when the configuration was accepted and its listeners listen.
  virtual bool StartProxy(std::string_view text) = 0;
  virtual bool UpdateConfig(std::string_view text) = 0;
  virtual void Shutdown() = 0;
};

// The core of this process (core::lib). A start is waited for up to
// listen_wait until every listener has opened or failed.
std::unique_ptr<Core> MakeLibCore(std::chrono::milliseconds listen_wait = std::chrono::seconds(30));

// The service calls, blocking the caller until the answer.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<constant::LoginModel> Login(const std::string& email, const std::string& password,
                                             bool automatic) = 0;
  virtual bool CheckVersion() = 0;
};

// Over a ServiceClient, awaited from the calling thread.
std::unique_ptr<Service> MakeClientService(constant::ServiceOptions options);

struct LoginInfo {
  int64_t LoginStatus = 0;
  std::string LoginMsg;
  int64_t UserStatus = 0;
  std::string UserMsg;
  std::string ExpiredDate;
  std::string NotificationMsg;
};

LoginInfo MakeLoginInfo(int64_t login_status, std::string login_msg, int64_t user_status = 0,
                        std::string user_msg = "", std::string expired_date = "", std::string notification_msg = "");

// The page's JSON object: the field names are the keys.
nlohmann::json ToJSON(const LoginInfo& info);

class App {
 public:
  App(constant::Paths paths, Core& core, Service& service);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Opens the store at path; a failure ends the process.
  void InitConfig(const std::string& path);
  // Window start: keeps the runtime, reads the stored mode, starts the tray.
  void startup(PageRuntime& runtime);
  // Window end: closes the store.
  void shutdown();

  LoginInfo Login(bool automatic, const std::string& email, const std::string& password);
  bool IsLogin();
  void Logout();
  std::string GetExpiredDate();
  int GetUserStatus();
  std::string GetCurrentRegion();
  void SetCurrentRegion(const std::string& region);
  void UpdateVpnStatus(bool on);
  void SendVpnStatusEvent(bool on);
  void SetTray(bool enabled);
  bool CheckVersion();
  std::string GetVersion();
  std::string GetAssets();
  void CacheNotificationMsg(const std::string& text);

  // The tray's mode setter: true is system-proxy-only mode (stored as 1).
  void SetOnlySysProxy(bool only);

  bool IsStart() const { return isStart_; }
  bool OnlySysProxy() const { return onlySysProxy_; }
  systray::TrayModel& Tray() { return tray_; }
  constant::DataBase& Store() { return *db_; }

 private:
  bool setVPN(bool on);
  void Emit(std::string_view name, const nlohmann::json& value);

  constant::Paths paths_;
  Core& core_;
  Service& service_;
  std::atomic<PageRuntime*> ctx_{nullptr};
  std::unique_ptr<constant::DataBase> db_;
  std::mutex switch_mu_;  // one connection switch at a time
  std::atomic<bool> isStart_{false};
  std::atomic<bool> onlySysProxy_{false};
  // Last: its worker, which calls back into this object, ends first.
  systray::TrayModel tray_;
};

}  // namespace desktop::app
