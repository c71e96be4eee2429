/*
 * Turns JSON calls from the page into calls on the application and the page host. The constructor
 * fills a table from method name to argument kinds and a closure; after that the table is only
 * read, so the workers share it without a lock. Call queues a request on the pool, where a worker
 * hands it to Dispatch, which checks the name, the count and the kinds before it runs the closure.
 * The App and PageRuntime are held by reference and must outlive the bridge.
 */
#include "desktop/app/bridge.h"

#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

namespace desktop::app {

namespace asio = boost::asio;
using PageJson = nlohmann::json;

namespace {

enum class Arg { kBool, kText };

// Args gives both the number and the kinds of arguments Dispatch demands, so Run may index and
// convert them without checking again.
struct Method {
  std::vector<Arg> Args;
  std::function<PageJson(const PageJson& args)> Run;
};

const char* ArgName(Arg a) { return a == Arg::kBool ? "bool" : "text"; }

// Nothing is converted: neither the text "yes" nor the number 1 passes for a bool.
bool Fits(Arg a, const PageJson& v) { return a == Arg::kBool ? v.is_boolean() : v.is_string(); }

}  // namespace

struct Bridge::Impl {
  std::map<std::string, Method> methods;
  asio::thread_pool pool;
  explicit Impl(size_t workers) : pool(workers) {}
};

Bridge::Bridge(App& app, PageRuntime& rt, size_t workers) : impl_(std::make_unique<Impl>(workers)) {
  auto& m = impl_->methods;
  const Arg B = Arg::kBool;
  const Arg T = Arg::kText;
  // The closures below capture this by value, because they outlive the constructor's locals.
  auto text = [](const PageJson& a, size_t i) { return a[i].get<std::string>(); };
  m["Login"] = {{B, T, T}, [&app, text](const PageJson& a) {
                  return ToJSON(app.Login(a[0].get<bool>(), text(a, 1), text(a, 2)));
                }};
  m["IsLogin"] = {{}, [&app](const PageJson&) { return PageJson(app.IsLogin()); }};
  m["Logout"] = {{}, [&app](const PageJson&) {
                   app.Logout();
                   // Methods without a value return JSON null, so the page still gets a "result"
                   // key.
                   return PageJson();
                 }};
  m["GetExpiredDate"] = {{}, [&app](const PageJson&) { return PageJson(app.GetExpiredDate()); }};
  m["GetUserStatus"] = {{}, [&app](const PageJson&) { return PageJson(app.GetUserStatus()); }};
  m["GetCurrentRegion"] = {{}, [&app](const PageJson&) { return PageJson(app.GetCurrentRegion()); }};
  m["SetCurrentRegion"] = {{T}, [&app, text](const PageJson& a) {
                             app.SetCurrentRegion(text(a, 0));
                             return PageJson();
                           }};
  m["UpdateVpnStatus"] = {{B}, [&app](const PageJson& a) {
                            app.UpdateVpnStatus(a[0].get<bool>());
                            return PageJson();
                          }};
  m["SendVpnStatusEvent"] = {{B}, [&app](const PageJson& a) {
                               app.SendVpnStatusEvent(a[0].get<bool>());
                               return PageJson();
                             }};
  m["SetTray"] = {{B}, [&app](const PageJson& a) {
                    app.SetTray(a[0].get<bool>());
                    return PageJson();
                  }};
  m["CheckVersion"] = {{}, [&app](const PageJson&) { return PageJson(app.CheckVersion()); }};
  m["GetVersion"] = {{}, [&app](const PageJson&) { return PageJson(app.GetVersion()); }};
  m["GetAssets"] = {{}, [&app](const PageJson&) { return PageJson(app.GetAssets()); }};
  m["CacheNotificationMsg"] = {{T}, [&app, text](const PageJson& a) {
                                 app.CacheNotificationMsg(text(a, 0));
                                 return PageJson();
                               }};

  // Builds the entry for a host call with no arguments and no result. The member pointer is copied
  // into the closure, since fn ends with this call.
  auto plain = [&rt](void (PageRuntime::*fn)()) {
    return Method{{}, [&rt, fn](const PageJson&) {
                    (rt.*fn)();
                    return PageJson();
                  }};
  };
  m["runtime.Hide"] = plain(&PageRuntime::Hide);
  m["runtime.Show"] = plain(&PageRuntime::Show);
  m["runtime.Minimise"] = plain(&PageRuntime::Minimise);
  m["runtime.Drag"] = plain(&PageRuntime::Drag);
  m["runtime.Quit"] = plain(&PageRuntime::Quit);
  m["runtime.OpenURL"] = {{T}, [&rt, text](const PageJson& a) {
                            rt.OpenURL(text(a, 0));
                            return PageJson();
                          }};
  m["runtime.LogPrint"] = {{T}, [&rt, text](const PageJson& a) {
                             rt.LogPrint(text(a, 0));
                             return PageJson();
                           }};
  m["runtime.LogDebug"] = {{T}, [&rt, text](const PageJson& a) {
                             rt.LogDebug(text(a, 0));
                             return PageJson();
                           }};
  // The page's own events reach every listener, the page's included.
  m["runtime.Emit"] = {{T}, [&rt, text](const PageJson& a) {
                         // The optional second argument is passed on whatever its JSON type;
                         // without it the listeners get null.
                         rt.Emit(text(a, 0), a.size() > 1 ? a[1] : PageJson());
                         return PageJson();
                       }};
}

// Lets queued calls finish and answer. The pool's own destructor would stop the pool first and
// drop calls not yet begun.
Bridge::~Bridge() { impl_->pool.join(); }

PageJson Bridge::Dispatch(const PageJson& call) {
  // Taken before the checks, so that rejections carry it too. It is echoed with the type it came
  // in, or as null when absent.
  PageJson id = call.is_object() && call.contains("id") ? call["id"] : PageJson();
  auto reject = [&](std::string why) { return PageJson{{"id", id}, {"error", std::move(why)}}; };
  if (!call.is_object() || !call.contains("method") || !call["method"].is_string())
    return reject("call without a method name");
  const std::string name = call["method"].get<std::string>();
  auto it = impl_->methods.find(name);
  if (it == impl_->methods.end()) return reject(fmt::format("unknown method: {}", name));
  const Method& m = it->second;
  // A missing "args" counts as an empty list, so a call without arguments may leave the key out.
  const PageJson args = call.contains("args") ? call["args"] : PageJson::array();
  if (!args.is_array()) return reject(fmt::format("{}: arguments are not a list", name));
  // An event may carry one value besides its name.
  const bool emit = name == "runtime.Emit";
  if (args.size() != m.Args.size() && !(emit && args.size() == m.Args.size() + 1))
    return reject(fmt::format("{}: want {} arguments, got {}", name, m.Args.size(), args.size()));
  // Runs over the declared arguments, so Emit's extra value isn't checked. Positions are reported
  // from 1: Login with [true, 1, "p"] stops at i = 1 and names argument 2.
  for (size_t i = 0; i < m.Args.size(); ++i)
    if (!Fits(m.Args[i], args[i]))
      return reject(fmt::format("{}: argument {}: want {}", name, i + 1, ArgName(m.Args[i])));
  return PageJson{{"id", id}, {"result", m.Run(args)}};
}

void Bridge::Call(PageJson call, ReplyFn reply) {
  // The task owns the call and the reply, as the caller's may be gone when it runs. The plain this
  // stays valid because the destructor joins the pool.
  asio::post(impl_->pool, [this, call = std::move(call), reply = std::move(reply)] { reply(Dispatch(call)); });
}

PageJson Bridge::Event(std::string_view name, PageJson value) {
  return PageJson{{"name", std::string(name)}, {"value", std::move(value)}};
}

std::vector<std::string> Bridge::Methods() const {
  // The names come in the map's byte order, so the capitalised ones precede those under
  // "runtime.".
  std::vector<std::string> names;
  for (const auto& [name, m] : impl_->methods) names.push_back(name);
  return names;
}

}  // namespace desktop::app
