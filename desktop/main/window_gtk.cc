/*
 * Runs the web view window and connects the page's script to the application. A page message
 * arrives in OnPageMessage, goes to the bridge as JSON, and its reply returns through PageHost to
 * State::Deliver, which evaluates it as a script. PageHost methods that touch the window hop to
 * the main loop and act only while State is open. Files the page asks for are answered by
 * ServePage. Window::Run builds these parts, runs the GTK loop, then takes them down in an order
 * that lets work in progress finish before the application shuts down.
 */
#include "desktop/main/window.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/bridge.h"
#include "desktop/main/embedded.h"
#include "desktop/main/file_loader.h"
#include "desktop/main/main_loop.h"
#include "desktop/main/tray_view.h"

namespace desktop::main {

void RunOnMain(std::function<void()> fn) {
  // GLib passes a single pointer, so the function moves to the heap. The destroy callback frees it
  // after the one run that G_SOURCE_REMOVE allows.
  auto* held = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 629;

// The host transport, in the page before any of its own scripts runs.
std::string HostScript() {
  // Doubled braces are fmt's escape for a literal brace; {0} and {1} are the host object and the
  // channel. The property is not writable and its value is frozen, so page scripts cannot replace
  // post. String(text) ensures that OnPageMessage, which ignores values other than strings,
  // receives one.
  return fmt::format(R"JS((function () {{
  if (window.{0}) return;
  Object.defineProperty(window, "{0}", {{
    value: Object.freeze({{
      post: function (text) {{ window.webkit.messageHandlers.{1}.postMessage(String(text)); }}
    }})
  }});
}})();)JS",
                     kHostObject, kMessageChannel);
}

// A JSON text as a script's string literal.
std::string Literal(const std::string& text) {
  // Dumping the text as a JSON string adds the quotes and escapes: {"id":1} becomes "{\"id\":1}".
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Declared ahead because State owns a PageHost, while PageHost's methods need State's fields.
class PageHost;

struct Window::State {
  constant::Paths paths;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // True from just before app.startup until the loop has returned; page calls outside that span
  // are dropped.
  std::atomic<bool> open{false};
  // Whoever changes this from true to false calls gtk_main_quit, so the quit item, the close
  // request and a signal together end the loop once.
  std::atomic<bool> loop_running{false};
  app::Bridge* bridge = nullptr;
  std::unique_ptr<PageHost> host;
  std::unique_ptr<TrayView> tray;

  void Present() {
    if (!open || !window) return;
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }
  // One JSON text to the page's listeners.
  void Deliver(const std::string& text) {
    if (!open || !view) return;
    // The first half of the expression skips the call while the page has not yet defined its
    // receiver, so a text sent before then is lost, not queued.
    const std::string script = fmt::format("window.{0} && window.{0}({1});", kReceiveFunction, Literal(text));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
};

// The page runtime over the window: every toolkit call is handed to the main
// loop; after the window has ended the calls do nothing.
class PageHost final : public app::PageRuntime {
 public:
  explicit PageHost(std::weak_ptr<Window::State> state) : state_(std::move(state)) {}

  void Hide() override {
    OnMain([](Window::State& s) { gtk_widget_hide(s.window); });
  }
  void Show() override {
    OnMain([](Window::State& s) { s.Present(); });
  }
  void Minimise() override {
    OnMain([](Window::State& s) { gtk_window_iconify(GTK_WINDOW(s.window)); });
  }
  void Drag() override {
    OnMain([](Window::State& s) {
      // The page asks on a press in its title bar: the move follows the
      // pointer from where it is now, with the button still down.
      GdkDisplay* display = gtk_widget_get_display(s.window);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      // The 1 is the primary mouse button. Without a pointer device the move starts from 0, 0.
      gtk_window_begin_move_drag(GTK_WINDOW(s.window), 1, x, y, gtk_get_current_event_time());
    });
  }
  void Quit() override {
    OnMain([](Window::State& s) {
      if (s.loop_running.exchange(false)) gtk_main_quit();
    });
  }
  void OpenURL(const std::string& url) override {
    // Test setting: the address is recorded instead of opened.
    if (const char* file = std::getenv("MORVANEX_OPEN_URL_FILE"); file && *file) {
      std::ofstream(file, std::ios::app) << url << "\n";
      return;
    }
    OnMain([url](Window::State&) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::printf("open %s: %s\n", url.c_str(), err ? err->message : "failed");
        std::fflush(stdout);
        g_clear_error(&err);
      }
    });
  }
  void LogPrint(std::string_view text) override {
    // Held across the text and its newline, so that lines from different threads do not mix.
    std::lock_guard lock(print_mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void LogDebug(std::string_view text) override {
    std::lock_guard lock(print_mu_);
    // A string_view need not end in a NUL, hence the explicit length.
    std::printf("DEB | %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  }
  void Emit(std::string_view name, const nlohmann::json& value) override {
    // Serialized on the calling thread, so value need not outlive this call.
    const std::string text =
        app::Bridge::Event(name, value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    OnMain([text](Window::State& s) { s.Deliver(text); });
  }

  // A call from the page, answered on the main loop.
  void Deliver(std::string text) {
    OnMain([text = std::move(text)](Window::State& s) { s.Deliver(text); });
  }

 private:
  template <class F>
  void OnMain(F fn) {
    std::weak_ptr<Window::State> weak = state_;
    // The state is checked when the work runs, not when it is queued, because the window may end
    // in between. The locked pointer keeps State alive through fn, and fn may rely on s.window
    // being set.
    RunOnMain([weak, fn = std::move(fn)] {
      std::shared_ptr<Window::State> s = weak.lock();
      if (s && s->open && s->window) fn(*s);
    });
  }

  // Weak, because State owns this object; a shared pointer would form a cycle and neither would be
  // freed.
  std::weak_ptr<Window::State> state_;
  std::mutex print_mu_;
};

namespace {

// Answers one request of the page's scheme: an embedded file if the path matches, else whatever
// FileLoader returns for the unescaped path, with its status. A request without a path is treated
// as "/".
void ServePage(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  if (const EmbeddedFile* file = FindEmbedded(path)) {
    // The stream borrows the embedded bytes without copying or freeing them, so they must stay
    // valid while WebKit reads.
    GInputStream* stream = g_memory_input_stream_new_from_data(file->Data, static_cast<gssize>(file->Size), nullptr);
    const std::string mime(file->Mime);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->Size), mime.c_str());
    g_object_unref(stream);
    return;
  }
  // Pictures are asked for by name; a name the page escaped is read as the
  // name it stands for (an escaped NUL stays escaped, and is refused).
  if (char* plain = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = plain;
    g_free(plain);
  }
  FileAnswer answer = FileLoader(state->paths, path);
  // Copies the body, because WebKit may read the stream after this function has returned and
  // answer is gone.
  GBytes* bytes = g_bytes_new(answer.Body.data(), answer.Body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // A response object is needed here because the plain finish call used above cannot carry a
  // status.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.Body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.Status), nullptr);
  webkit_uri_scheme_response_set_content_type(response,
                                              answer.Status == 200 ? "application/octet-stream" : "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Lives on Run's stack; its signal handler is disconnected before Run returns.
struct MessageContext {
  app::Bridge* bridge;
  PageHost* host;
};

void OnPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<MessageContext*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // With exceptions switched off, bad input yields a discarded value, which is answered below with
  // a null id since no id could be read.
  nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  PageHost* host = ctx->host;
  if (call.is_discarded()) {
    host->Deliver(nlohmann::json{{"id", nullptr}, {"error", "call is not JSON"}}.dump());
    return;
  }
  // The reply may come on another thread: host->Deliver hands it to the main loop. The raw host
  // pointer holds because State keeps the PageHost until after Run has dropped the bridge.
  ctx->bridge->Call(std::move(call), [host](nlohmann::json reply) {
    host->Deliver(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

GtkWidget* MakeWindow() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Morvanex");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kWidth;
  hints.min_height = kHeight;
  // The minimum equals the default size, so the window can grow but not shrink below 400 x 629.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // The page draws its own title bar.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  // The same colour as the web view's background in Run, so parts not yet painted by the page look
  // alike.
  gtk_css_provider_load_from_data(css, "window { background-color: rgba(23, 30, 35, 1); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return window;
}

}  // namespace

Window::Window(constant::Paths paths, SingleInstance* instance)
    : paths_(std::move(paths)), instance_(instance), state_(std::make_shared<State>()) {
  state_->paths = paths_;
  state_->host = std::make_unique<PageHost>(state_);
}

// Replaces the callback with one that does nothing. An empty function would not do: Signal would
// then store the shows as pending. The instance must therefore outlive the window.
Window::~Window() {
  if (instance_) instance_->OnShow([] {});
}

std::string Window::Run(app::App& app) {
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // caller gets a text.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fmt::format("cannot open display: {}", display ? display : "");
  }
  State& s = *state_;

  WebKitWebContext* context = webkit_web_context_new();
  // The web process runs confined (bubblewrap); only the tests switch it off
  // where their container refuses namespaces.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The handler receives a raw State pointer, which stays valid because state_ lives as long as
  // the Window.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), ServePage, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = HostScript();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  s.window = MakeWindow();
  s.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GdkRGBA background{23 / 255.0, 30 / 255.0, 35 / 255.0, 1.0};
  webkit_web_view_set_background_color(s.view, &background);
  webkit_web_view_set_zoom_level(s.view, 1.0);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* state = static_cast<State*>(data);
                     if (state->loop_running.exchange(false)) gtk_main_quit();
                     // TRUE stops GTK from destroying the window by itself; Run destroys it after
                     // the shutdown steps.
                     return TRUE;
                   }),
                   &s);

  auto bridge = std::make_unique<app::Bridge>(app, *s.host);
  s.bridge = bridge.get();
  MessageContext message_ctx{bridge.get(), s.host.get()};
  // The part after the colons limits the handler to this one channel. It is connected before the
  // channel is registered, so no message can arrive unheard.
  const std::string signal = fmt::format("script-message-received::{}", kMessageChannel);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnPageMessage), &message_ctx);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageChannel).c_str());

  gtk_widget_show_all(s.window);
  // Set before app.startup, because PageHost would otherwise drop the window calls and events made
  // during it.
  s.open = true;
  s.loop_running = true;

  app.startup(*s.host);
  s.tray = std::make_unique<TrayView>();
  s.tray->Attach(app.Tray());
  // From now on a second start presents the window; the starts that came
  // before it existed are applied now.
  if (instance_) {
    std::weak_ptr<State> weak = state_;
    // This callback can run on the listening thread, so it only queues the work. The weak pointer
    // lets a late show find the state gone.
    instance_->OnShow([weak] {
      RunOnMain([weak] {
        if (auto st = weak.lock()) st->Present();
      });
    });
  }

  // A session that ends (or a Ctrl-C) quits as the quit item does, so the
  // system proxy is still switched off on the way out.
  auto quit_on_signal = +[](gpointer data) -> gboolean {
    auto* state = static_cast<State*>(data);
    if (state->loop_running.exchange(false)) gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  const guint sigterm = g_unix_signal_add(SIGTERM, quit_on_signal, &s);
  const guint sigint = g_unix_signal_add(SIGINT, quit_on_signal, &s);

  const std::string uri = fmt::format("{}://app/index.html", kScheme);
  // Loaded last, when the scheme, the host script, the message handler and the bridge are all in
  // place.
  webkit_web_view_load_uri(s.view, uri.c_str());
  gtk_main();

  // Closed first, so page calls still queued from here on turn into no-ops.
  s.open = false;
  s.loop_running = false;
  g_source_remove(sigterm);
  g_source_remove(sigint);
  s.tray.reset();
  // Must come before message_ctx and the bridge go away, since OnPageMessage uses both.
  g_signal_handlers_disconnect_by_data(content, &message_ctx);
  // The calls under way, and a switch the tray started, end before the
  // store closes.
  s.bridge = nullptr;
  bridge.reset();
  app.Tray().WaitIdle();
  app.shutdown();
  // The window goes after app.shutdown, and the pointers are cleared because State lives on with
  // the Window object, where PageHost and Present still test them.
  gtk_widget_destroy(s.window);
  s.window = nullptr;
  s.view = nullptr;
  // These release Run's own references.
  g_object_unref(content);
  g_object_unref(context);
  return {};
}

}  // namespace desktop::main
