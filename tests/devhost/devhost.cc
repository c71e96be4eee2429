// The desktop application for the page's end-to-end tests: the real App,
// store, service client, generator and core, with the built page served on
// 127.0.0.1 and the page bridge carried over a WebSocket in place of the
// window. Built only with the tests; the shipped executable has no listener.
//
// A random token guards the bridge and the test endpoints: the page gets it
// in its URL, which the host prints on standard error on start-up:
//   devhost listening http://127.0.0.1:<port>/?token=<token>
// Test endpoints (token as ?token=): GET /test/journal (the page runtime's
// calls), GET /test/tray (the tray model's items), POST /test/tray/<item>
// (a click, answered once the switch it started has run), GET /test/state.
//
// Settings come from the environment: DEVHOST_DIR (the core's log and home
// folder, as beside the executable), DEVHOST_DIST (the built page),
// DEVHOST_PORT (0 or unset: a free port), and the application's MORVANEX_*.
// A page quit, a tray quit or SIGTERM ends the host as the window's end does.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/common/runtime.h"
#include "core/common/task_group.h"
#include "core/lib/lib.h"
#include "desktop/app/app.h"
#include "desktop/app/bridge.h"
#include "desktop/app/runtime.h"
#include "desktop/constant/database.h"
#include "desktop/constant/paths.h"
#include "desktop/constant/proxy.h"
#include "desktop/constant/service.h"
#include "desktop/systray/tray.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using core::Task;

std::string Env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string RandomToken() {
  std::random_device rd;
  std::string t;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) t += kHex[rd() % 16];
  return t;
}

// What ends the host: the page's or the tray's quit, or SIGTERM.
class QuitSignal {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// One page connected over the WebSocket. Writes are queued and sent one at
// a time on the io thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, core::TaskGroup& tasks) : ws_(std::move(socket)), tasks_(tasks) {}
  websocket::stream<tcp::socket>& Stream() { return ws_; }

  // From any thread.
  void Send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->out_.push_back(std::move(text));
      if (self->writing_ || self->closed_) return;
      self->writing_ = true;
      const core::Executor ex = self->ws_.get_executor();
      self->tasks_.SpawnFn(ex, [self]() -> Task<void> { co_await self->WriteLoop(); });
    });
  }
  void Closed() { closed_ = true; }

 private:
  Task<void> WriteLoop() {
    try {
      while (!out_.empty() && !closed_) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(out_.front()), asio::use_awaitable);
        out_.pop_front();
      }
    } catch (const boost::system::system_error&) {
      closed_ = true;
    }
    writing_ = false;
  }

  websocket::stream<tcp::socket> ws_;
  core::TaskGroup& tasks_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closed_ = false;
};

// The page runtime: the window's calls go to the journal (and to the log,
// for a test that outlives the host), events to every page.
class HostRuntime final : public desktop::app::PageRuntime {
 public:
  explicit HostRuntime(QuitSignal& quit) : quit_(quit) {}

  void Hide() override { Record("Hide"); }
  void Show() override { Record("Show"); }
  void Minimise() override { Record("Minimise"); }
  void Drag() override { Record("Drag"); }
  void Quit() override {
    Record("Quit");
    quit_.Raise();
  }
  void OpenURL(const std::string& url) override { Record("OpenURL", url); }
  void LogPrint(std::string_view text) override { Print(std::string(text)); }
  void LogDebug(std::string_view text) override { Print("DEB | " + std::string(text)); }
  void Emit(std::string_view name, const Json& value) override {
    const std::string text =
        desktop::app::Bridge::Event(name, value).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (std::shared_ptr<Session> s = it->lock()) {
        s->Send(text);
        ++it;
      } else {
        it = sessions_.erase(it);
      }
    }
  }

  void Attach(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
  }
  Json Journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }

 private:
  void Record(const std::string& call, const std::string& arg = "") {
    Json entry = {{"call", call}};
    if (!arg.empty()) entry["arg"] = arg;
    {
      std::lock_guard lock(mu_);
      journal_.push_back(entry);
    }
    Print("runtime: " + entry.dump());
  }
  void Print(const std::string& line) {
    std::lock_guard lock(print_mu_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  QuitSignal& quit_;
  std::mutex mu_, print_mu_;
  Json journal_ = Json::array();
  std::vector<std::weak_ptr<Session>> sessions_;
};

const std::map<std::string, desktop::systray::ItemID>& TrayItems() {
  using desktop::systray::ItemID;
  static const std::map<std::string, ItemID> items = {
      {"connect", ItemID::kConnect},   {"disconnect", ItemID::kDisconnect}, {"sysproxyonly", ItemID::kSysProxyOnly},
      {"show", ItemID::kShow},         {"quit", ItemID::kQuit},
  };
  return items;
}

Json TrayJSON(const std::vector<desktop::systray::Item>& items) {
  Json out = Json::array();
  for (const auto& i : items) {
    if (i.Separator) continue;
    out.push_back({{"text", i.Text}, {"checked", i.Checked}, {"enabled", i.Enabled}, {"visible", i.Visible},
                   {"mark", i.Mark == desktop::systray::Marker::kSelected     ? "selected"
                            : i.Mark == desktop::systray::Marker::kUnselected ? "unselected"
                                                                              : ""}});
  }
  return out;
}

std::string ContentType(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Defines the host transport before the page's scripts run: calls go over
// the WebSocket (queued until it opens), everything that comes back goes to
// the page's receiver. The token survives the page's own navigation.
constexpr const char* kHostScript = R"JS(<script>
(() => {
  const token = new URLSearchParams(location.search).get('token') || sessionStorage.getItem('devhostToken') || '';
  sessionStorage.setItem('devhostToken', token);
  const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
  const queue = [];
  ws.onopen = () => { for (const t of queue.splice(0)) ws.send(t); };
  ws.onmessage = (e) => { if (window.morvanexReceive) window.morvanexReceive(e.data); };
  window.morvanexHost = { post(text) { if (ws.readyState === 1) ws.send(text); else queue.push(text); } };
})();
</script>)JS";

class Server {
 public:
  Server(desktop::app::App& app, desktop::app::Bridge& bridge, HostRuntime& runtime, std::string dist,
         std::string assets, std::string token)
      : app_(app),
        bridge_(bridge),
        runtime_(runtime),
        dist_(std::move(dist)),
        assets_(std::move(assets)),
        token_(std::move(token)) {}

  uint16_t Start(uint16_t port) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    acceptor_.listen();
    const uint16_t bound = acceptor_.local_endpoint().port();
    const core::Executor ex = io_.get_executor();
    tasks_.SpawnFn(ex, [this]() -> Task<void> { co_await AcceptLoop(); });
    thread_ = std::thread([this] { io_.run(); });
    return bound;
  }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      const core::Executor ex = io_.get_executor();
      tasks_.SpawnFn(ex, [this, s = std::move(socket)]() mutable -> Task<void> { co_await Serve(std::move(s)); });
    }
  }

  bool TokenOK(const std::string& target) const {
    const size_t q = target.find('?');
    if (q == std::string::npos) return false;
    std::istringstream query(target.substr(q + 1));
    std::string kv;
    while (std::getline(query, kv, '&'))
      if (kv == "token=" + token_) return true;
    return false;
  }

  Task<void> Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(socket, buffer, req, asio::use_awaitable);
        const std::string target(req.target());
        const std::string path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(req)) {
          if (path != "/bridge" || !TokenOK(target)) {
            co_await Reply(socket, req, http::status::forbidden, "text/plain", "forbidden\n");
            co_return;
          }
          co_await Bridge(std::move(socket), std::move(req));
          co_return;
        }
        http::response<http::string_body> res = co_await Answer(req, path, target);
        const bool keep = res.keep_alive();
        co_await http::async_write(socket, res, asio::use_awaitable);
        if (!keep) co_return;
      }
    } catch (const boost::system::system_error&) {
    }
  }

  Task<void> Reply(tcp::socket& socket, const http::request<http::string_body>& req, http::status status,
                   const std::string& type, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::use_awaitable);
  }

  // Blocking work (a tray switch waits for the core) on a pool thread, then
  // back to the io thread.
  template <class F>
  Task<Json> OffLoop(F fn) {
    co_await asio::post(pool_.get_executor(), asio::use_awaitable);
    Json result = fn();
    co_await asio::post(io_.get_executor(), asio::use_awaitable);
    co_return result;
  }

  Task<http::response<http::string_body>> Answer(const http::request<http::string_body>& req, const std::string& path,
                                                 const std::string& target) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    auto json = [&](const Json& j) {
      res.set(http::field::content_type, "application/json");
      res.body() = j.dump();
    };
    if (path.rfind("/test/", 0) == 0) {
      if (!TokenOK(target)) {
        res.result(http::status::forbidden);
      } else if (path == "/test/journal" && req.method() == http::verb::get) {
        json(runtime_.Journal());
      } else if (path == "/test/state" && req.method() == http::verb::get) {
        json({{"isStart", app_.IsStart()}, {"onlySysProxy", app_.OnlySysProxy()}});
      } else if (path == "/test/store" && req.method() == http::verb::get) {
        desktop::constant::DataBase& db = app_.Store();
        json({{"ExpiredDate", db.ExpiredDate()}, {"LoginStatus", db.LoginStatus()}, {"Email", db.Email()},
              {"Region", db.Region()}, {"Config", db.Config()}, {"UserStatus", db.UserStatus()},
              {"VPNMode", db.VPNMode()}});
      } else if (path == "/test/tray" && req.method() == http::verb::get) {
        json(TrayJSON(app_.Tray().Items()));
      } else if (path.rfind("/test/tray/", 0) == 0 && req.method() == http::verb::post &&
                 TrayItems().count(path.substr(11))) {
        const desktop::systray::ItemID id = TrayItems().at(path.substr(11));
        json(co_await OffLoop([this, id] {
          app_.Tray().Click(id);
          app_.Tray().WaitIdle();
          return TrayJSON(app_.Tray().Items());
        }));
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      co_return res;
    }
    // The page's files, the region pictures (as the window's file loader
    // serves them); every other path is a screen of the page.
    const bool safe = path.find("..") == std::string::npos && path != "/";
    std::string file = dist_ + path;
    bool asset = safe && std::filesystem::is_regular_file(file);
    if (!asset && safe && path.ends_with(".png")) {
      file = assets_ + path;
      asset = true;
    }
    if (!asset) file = dist_ + "/index.html";
    std::ifstream in(file, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    std::string text = body.str();
    if (!in) {
      res.result(http::status::not_found);
    } else if (!asset) {
      const size_t head = text.find("<head>");
      text.insert(head == std::string::npos ? 0 : head + 6, kHostScript);
    }
    res.set(http::field::content_type, ContentType(file));
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(text);
    res.prepare_payload();
    co_return res;
  }

  Task<void> Bridge(tcp::socket socket, http::request<http::string_body> req) {
    auto session = std::make_shared<Session>(std::move(socket), tasks_);
    websocket::stream<tcp::socket>& ws = session->Stream();
    co_await ws.async_accept(req, asio::use_awaitable);
    runtime_.Attach(session);
    try {
      for (;;) {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        Json call = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (call.is_discarded()) {
          session->Send(Json{{"id", nullptr}, {"error", "call is not JSON"}}.dump());
          continue;
        }
        std::weak_ptr<Session> weak = session;
        bridge_.Call(std::move(call), [weak](Json reply) {
          if (std::shared_ptr<Session> s = weak.lock())
            s->Send(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
        });
      }
    } catch (const boost::system::system_error&) {
    }
    session->Closed();
  }

  desktop::app::App& app_;
  desktop::app::Bridge& bridge_;
  HostRuntime& runtime_;
  std::string dist_, assets_, token_;
  asio::io_context io_{1};
  asio::thread_pool pool_{2};
  tcp::acceptor acceptor_{io_};
  core::TaskGroup tasks_{"devhost"};
  std::thread thread_;
};

[[noreturn]] void Leave(int status) {
  (void)core::lib::CleanupBeforeExit();
  std::fflush(stdout);
  std::fflush(stderr);
  // As the executable leaves: the core's threads and the host's must not
  // race the static destructors.
  std::_Exit(status);
}

}  // namespace

int main() {
  namespace constant = desktop::constant;
  // Taken by the signal thread below; blocked before any thread starts.
  sigset_t signals_set;
  sigemptyset(&signals_set);
  sigaddset(&signals_set, SIGTERM);
  sigaddset(&signals_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_set, nullptr);
  const std::string dir = Env("DEVHOST_DIR");
  if (dir.empty()) {
    core::lib::InitConfig();
  } else {
    core::lib::InitConfigIn(dir);
  }
  const constant::Paths& paths = constant::DataPaths();
  QuitSignal quit;
  {
    std::unique_ptr<desktop::app::Core> core = desktop::app::MakeLibCore();
    std::unique_ptr<desktop::app::Service> service = desktop::app::MakeClientService(constant::DefaultServiceOptions());
    HostRuntime runtime(quit);
    desktop::app::App app(paths, *core, *service);
    app.InitConfig(paths.Store);
    app.startup(runtime);
    desktop::app::Bridge bridge(app, runtime);
    const std::string token = RandomToken();
    // Never destroyed: the host leaves through _Exit, like the executable.
    auto* server = new Server(app, bridge, runtime, Env("DEVHOST_DIST", FRONTEND_DIST), paths.Assets, token);
    uint16_t port = 0;
    try {
      port = server->Start(static_cast<uint16_t>(std::stoi(Env("DEVHOST_PORT", "0"))));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devhost: cannot listen: %s\n", e.what());
      Leave(1);
    }
    // Standard output is the core's log file by now: the address goes to
    // standard error, which the starter reads.
    std::fprintf(stderr, "devhost listening http://127.0.0.1:%u/?token=%s\n", port, token.c_str());
    std::thread signals([&quit, signals_set] {
      int sig = 0;
      sigwait(&signals_set, &sig);
      quit.Raise();
    });
    signals.detach();
    quit.Wait();
    app.shutdown();
  }
  (void)constant::DisableProxy();
  Leave(0);
}
