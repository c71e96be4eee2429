/*
 * Talks to the service over HTTPS: it logs in, asks for the published version and fetches region
 * pictures. The public methods hand their work to one worker executor, where a request is built,
 * given a time limit, sent on a kept or new connection and read to its end. A successful login
 * also starts picture downloads, which run on after it has returned. Impl holds the state that
 * requests share, such as the resolver, the roots and the idle connections, and tasks hold a
 * shared pointer to it. Shutting down ends the requests first, then waits for the downloads, then
 * closes the idle connections.
 */
#include "desktop/constant/service.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>

#include "desktop/constant/login_body.h"
#include "desktop/constant/paths.h"
#include "desktop/constant/settings.h"
#include "desktop/constant/version.h"
#include "core/common/context.h"
#include "core/common/hostport.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/common/task_group.h"
#include "core/common/timefmt.h"
#include "core/component/dialer/dialer.h"
#include "core/component/http/exchange.h"
#include "core/component/http/idle_pool.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/dns/resolver.h"

namespace desktop::constant {

namespace http = core::http;
using core::ContextPtr;
using core::Task;

namespace {

// Bodies larger than this are refused (a picture or an answer never is).
constexpr size_t kMaxBody = 32 << 20;

// Flushed at once, because stdout is buffered when it goes to a pipe or a file and progress lines
// would otherwise show up late.
void Out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The platform's standard logger (standard error, which the program's log
// file takes over).
void LogLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// What is left of a response once its body has been read. Any HTTP status counts as an answer
// here, so callers that care must look at Status themselves.
struct Answer {
  int Status = 0;
  std::string Body;
};

// Prints the request's progress with the time since it was built.
class Trace {
 public:
  // The steady clock keeps the times right when the system clock is set meanwhile. Each printed
  // time counts from this moment, not from the step before.
  explicit Trace(bool on) : on_(on), start_(std::chrono::steady_clock::now()) {}
  void operator()(std::string_view what) const {
    if (!on_) return;
    auto elapsed = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start_);
    Out(fmt::format("{}: {}\n", what, core::FormatDuration(elapsed)));
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// Gives 60 hex digits from 30 bytes, two for each byte thanks to the zero padding. That stays
// under the 70 characters a multipart boundary may have.
std::string RandomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (unsigned char& c : b) c = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

struct ServiceClient::Impl {
  // Members are set up in the order of their declaration, so opt must stay declared before idle,
  // which takes its limit from it.
  explicit Impl(ServiceOptions o)
      : opt(std::move(o)), ex(core::NewConnectionExecutor()), idle(opt.MaxIdleConns) {
    std::tie(life, end_life) = core::WithCancel(core::Context::Background());
  }

  ServiceOptions opt;
  // Derived once from the seed in the client's constructor and then used to seal each login body.
  std::string iv;
  // The constructor sets either resolver or resolver_err. A resolver that could not be built is
  // therefore reported by the first request that needs a name looked up, while a URL with a
  // literal address works without one.
  core::dns::ResolverPtr resolver;
  core::Error resolver_err;
  // Shared by the TLS settings of each new connection, and filled before the first request can
  // start.
  std::shared_ptr<core::tls::CertPool> roots;
  // Every request, download and kept connection of the client lives on this
  // worker, so a connection taken from the pool is on the thread it was made.
  core::Executor ex;
  http::IdlePool idle;
  // Ancestor of every request's context: Close ends them all.
  ContextPtr life;
  core::CancelFunc end_life;
  // Holds the picture tasks only, so they can be waited for or cancelled as a group.
  core::TaskGroup downloads{"downloads"};

  // A new connection for url: resolve, connect, TLS.
  Task<core::Result<core::net::ConnPtr>> Connect(ContextPtr ctx, const http::URL& url, const Trace& trace) {
    // The name is kept beside the address: the address is what gets dialled, the name is what the
    // certificate must match.
    const std::string host = url.Hostname();
    core::IPAddr ip = core::IPAddr::ParseOrUnset(host);
    if (!ip.IsValid()) {
      if (!resolver) co_return resolver_err;
      trace("DNS start");
      Task<core::Result<core::resolver::IPList>> lookup = core::resolver::LookupIPWithResolver(ctx, host, resolver);
      core::Result<core::resolver::IPList> ips = co_await std::move(lookup);
      trace("DNS done");
      if (!ips.ok()) co_return ips.error();
      if (ips->empty()) co_return core::Error::New("no address for " + host);
      // Only the first address is tried; if it does not answer, the connection attempt fails.
      ip = ips->front();
    }
    trace("Connect start");
    const std::string address = core::JoinHostPort(ip.String(), url.EffectivePort());
    Task<core::Result<core::net::ConnPtr>> dialing = core::dialer::DialContext(ctx, "tcp", address);
    core::Result<core::net::ConnPtr> conn = co_await std::move(dialing);
    trace("Connect done");
    if (!conn.ok()) co_return conn.error();

    auto config = std::make_shared<core::tls::Config>();
    config->RootCAs = roots;
    config->ServerName = host;
    // HTTP/1.1 is the only protocol offered, so the server cannot settle on HTTP/2 during the
    // handshake.
    config->NextProtos = {"http/1.1"};
    auto tls = core::tls::Conn::Client(*conn, config);
    Task<core::Error> handshake = tls->HandshakeContext(ctx);
    core::Error herr = co_await std::move(handshake);
    if (herr) {
      (void)tls->Close();  // the handshake's error is what counts
      co_return herr;
    }
    co_return core::net::ConnPtr(tls);
  }

  // One request on a kept connection or a new one; reads the whole body and
  // keeps the connection for the next request when the answer allows it.
  Task<core::Result<Answer>> Do(ContextPtr ctx, http::Request req, bool trace_on) {
    Trace trace(trace_on);
    const std::string key = http::IdleKey(req.Url);
    // At most two passes: the second one returns whatever happens, because only attempt 0 may go
    // on after a failed exchange.
    for (int attempt = 0;; attempt++) {
      core::net::ConnPtr conn = idle.Take(key);
      const bool reused = conn != nullptr;
      if (!reused) {
        Task<core::Result<core::net::ConnPtr>> connecting = Connect(ctx, req.Url, trace);
        core::Result<core::net::ConnPtr> made = co_await std::move(connecting);
        if (!made.ok()) co_return made.error();
        conn = *made;
      }
      trace("Got Conn");

      // The exchange consumes the request it is given, so it gets a copy and req stays whole for a
      // second pass.
      http::Request copy = req;
      Task<core::Result<http::Response>> exchange = http::Exchange(ctx, conn, std::move(copy));
      core::Result<http::Response> resp = co_await std::move(exchange);
      if (!resp.ok()) {
        (void)conn->Close();  // the exchange failed: the connection is spent
        // A kept connection the service closed while it was idle: once more
        // on a new one.
        if (reused && attempt == 0 && !ctx->IsDone()) continue;
        co_return resp.error();
      }
      trace("Got first response byte");
      trace("Response done");
      Task<core::Result<std::string>> reading = resp->Body->ReadAll(kMaxBody);
      core::Result<std::string> body = co_await std::move(reading);
      // Three things must hold before the connection is used again: the body was read without
      // error, it came to its end, and both sides agreed to keep the connection open. Otherwise
      // leftover bytes could be taken for the start of the next answer.
      const bool keep = body.ok() && resp->Body->Complete() && http::KeepAlive(resp->Request, *resp);
      (void)resp->Body->Close();  // read whole or failed; the connection is ours
      if (keep) {
        idle.Put(key, conn);
      } else {
        (void)conn->Close();  // a body left unread spoils the stream
      }
      // Checked after the connection has been dealt with, so a failed read does not leave it open.
      if (!body.ok()) co_return body.error();
      trace("Total time");
      co_return Answer{resp->StatusCode, std::move(*body)};
    }
  }

  // Builds the requests for login, version check and pictures alike, so the rule of https only
  // also holds for picture addresses that come from the service's answer.
  core::Result<http::Request> NewRequest(const std::string& method, const std::string& url, std::string body) {
    core::Result<http::URL> u = http::ParseURL(url);
    if (!u.ok()) return u.error();
    if (u->Scheme != "https") return core::Error::New("unsupported protocol scheme \"" + u->Scheme + "\"");
    http::Request req = http::NewRequest(method, *u, std::move(body));
    req.Header.Set("User-Agent", std::string(kUserAgent));
    return req;
  }

  // One request within the time limit.
  Task<core::Result<Answer>> Run(http::Request req, bool trace_on) {
    // The limit is made once for the whole request, so a second attempt in Do gets only the time
    // that is left. Being a child of life, the context also ends when the client closes.
    auto [ctx, cancel] = core::WithTimeout(life, opt.Timeout);
    Task<core::Result<Answer>> t = Do(ctx, std::move(req), trace_on);
    core::Result<Answer> r = co_await std::move(t);
    cancel();
    co_return r;
  }

  // The task takes self and the texts by value because a coroutine can outlive its caller's
  // arguments. Holding self keeps Impl, and with it the reference d below, valid until the task
  // ends.
  static Task<Result<LoginModel>> LoginOn(std::shared_ptr<Impl> self, std::string email, std::string password,
                                          bool automatic) {
    Out(fmt::format("Login: {}\n", email));
    const DeviceID& d = self->opt.Device;
    BodyModel body;
    body.Email = email;
    body.DeviceID = d.MachineID;
    std::string url = self->opt.BaseURL;
    // The two kinds of login differ in address and content: the automatic one sends just the email
    // and the device id, the manual one adds the password and a description of the machine.
    if (automatic) {
      url += "user/check_by_app_v2";
    } else {
      url += "user/login_v2";
      body.Password = password;
      body.DeviceName = d.HostName;
      body.DeviceSpec = d.Spec;
      body.DeviceOS = d.ProductName + " " + d.DisplayVersion;
    }
    Result<std::string> sealed = SealLoginBody(self->opt.LoginKey, self->iv, EncodeBody(body));
    if (!sealed) co_return sealed.error();
    const std::string boundary = RandomBoundary();
    // A form with one part named "data". The boundary follows "--" where the part opens and stands
    // between two "--" where the form ends; the blank line separates the part's header from its
    // content.
    std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" + *sealed +
                       "\r\n--" + boundary + "--\r\n";
    Result<http::Request> req = self->NewRequest("POST", url, std::move(form));
    if (!req) co_return req.error();
    // Must name the same boundary as the body, or the receiver cannot find the part.
    req->Header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    req->Header.Set("Connection", "Keep-Alive");
    Task<core::Result<Answer>> running = self->Run(std::move(*req), true);
    Result<Answer> a = co_await std::move(running);
    if (!a) co_return a.error();
    Result<LoginModel> m = DecodeLoginModel(a->Body);
    if (!m) co_return m.error();
    // The decoder accepts an answer without the status, so it is refused here, before the value is
    // used.
    if (!m->LoginStatus) co_return Error::New("login answer without login_status");
    // Each level is optional and has to be tested before the next is reached. An answer without
    // pictures is still a successful login.
    if (*m->LoginStatus == 0 && m->User && m->User->Traffic && m->User->Traffic->Assets) {
      const Assets& assets = *m->User->Traffic->Assets;
      // value_or returns a map of its own, which the loop keeps alive until it ends; an absent map
      // becomes an empty one with nothing to fetch.
      for (const auto& [region, picture] : assets.Background.value_or(std::map<std::string, std::string>{})) {
        self->StartDownload(self, region, picture, "background");
      }
      for (const auto& [region, button] : assets.Button.value_or(std::map<std::string, ButtonDetails>{})) {
        self->StartDownload(self, region, button.Url.value_or(""), "button");
      }
    }
    co_return m;
  }

  // A request that cannot be built, a failed transfer and an answer that does not decode all count
  // as up to date, so a service that is out of reach never looks like a new version.
  static Task<bool> CheckVersionOn(std::shared_ptr<Impl> self) {
    Result<http::Request> req = self->NewRequest("GET", self->opt.BaseURL + "app/pc_version", "");
    if (!req) co_return true;
    req->Header.Set("Connection", "keep-alive");
    req->Header.Set("Content-Type", "application/json");
    Task<core::Result<Answer>> running = self->Run(std::move(*req), false);
    Result<Answer> a = co_await std::move(running);
    if (!a) co_return true;
    std::fprintf(stderr, "%s\n", a->Body.c_str());
    std::fflush(stderr);
    Result<VerModel> v = DecodeVerModel(a->Body);
    if (!v) co_return true;
    co_return IsUpToDate(kAppVersion, v->V.value_or(""));
  }

  void StartDownload(std::shared_ptr<Impl> self, std::string region, std::string url, std::string kind) {
    // A coroutine lambda reads its captures from the closure, not from its own frame, so the
    // closure has to live until the task is done. The captured self keeps Impl alive that long.
    downloads.SpawnFn(ex, [self, region = std::move(region), url = std::move(url),
                           kind = std::move(kind)]() -> Task<void> {
      Task<void> t = self->Download(region, url, kind);
      co_await std::move(t);
    });
  }

  // Nobody awaits a result from this task, so each failure is logged and ends this picture alone;
  // the others go on.
  Task<void> Download(std::string region, std::string url, std::string kind) {
    Paths paths{"", "", opt.PicturesDir};
    // The kind is part of the name so that a region's two pictures do not collide: region "jp"
    // gives "jp_background.png" and "jp_button.png".
    core::Result<std::string> file = paths.GetLocalImagePath(region + "_" + kind + ".png");
    core::Result<http::Request> req = NewRequest("GET", url, "");
    if (!req.ok()) {
      LogLine(req.error().Message());
      co_return;
    }
    req->Header.Set("Connection", "keep-alive");
    req->Header.Set("Content-Type", "application/json");
    Task<core::Result<Answer>> t = Run(std::move(*req), false);
    core::Result<Answer> a = co_await std::move(t);
    if (!a.ok()) {
      LogLine(a.error().Message());
      co_return;
    }
    if (!file.ok()) {
      LogLine("picture " + region + "_" + kind + ".png: " + file.error().Message());
      co_return;
    }
    // An error page is no picture: stored, it would never be replaced.
    if (a->Status < 200 || a->Status > 299) {
      LogLine(fmt::format("picture {}: status {}", *file, a->Status));
      co_return;
    }
    std::istringstream in(std::move(a->Body));
    if (core::Error err = WriteToFileIfNotExists(*file, in)) LogLine("WriteToFileIfNotExists:  " + err.Message());
  }
};

// Timeout and MaxIdleConns are not set here and keep the defaults of ServiceOptions.
ServiceOptions DefaultServiceOptions() {
  Settings s = CurrentSettings();
  ServiceOptions o;
  o.BaseURL = s.BaseURL;
  o.LoginKey = s.LoginKey;
  o.IVSeed = s.IVSeed;
  o.DNSServer = s.DNSServer;
  o.CAFile = s.CAFile;
  o.PicturesDir = DataPaths().AssetsPath();
  o.Device = GetDeviceID();
  return o;
}

// Setup problems do not stop the construction: a resolver error is kept for later and a CA file
// error is logged.
ServiceClient::ServiceClient(ServiceOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->iv = DeriveIV(impl_->opt.IVSeed);
  core::dns::NameServer ns;
  ns.Net = "udp";
  ns.Addr = impl_->opt.DNSServer;
  ns.Interface = core::dns::DefaultInterfaceHolder();
  core::dns::Config cfg;
  cfg.Main = {ns};
  core::Result<core::dns::ResolverPtr> r = core::dns::NewResolver(cfg);
  if (r.ok()) {
    impl_->resolver = *r;
  } else {
    impl_->resolver_err = r.error();
  }
  impl_->roots = core::tls::CertPool::NewSystem();
  // The file's certificates are added to the system's roots and do not replace them.
  if (!impl_->opt.CAFile.empty()) {
    std::ifstream in(impl_->opt.CAFile, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    core::Error err = impl_->roots->Append(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (err) LogLine("CA file " + impl_->opt.CAFile + ": " + err.Message());
  }
}

// Runs Close again even when the owner has already called it, so each step of Close has to bear a
// second call.
ServiceClient::~ServiceClient() { Close(); }

// Must not be called on the client's own worker: the downloads need that thread to finish, and it
// would be blocked waiting for them.
void ServiceClient::WaitDownloads() { (void)core::BlockOn(impl_->downloads.Join()); }

void ServiceClient::Close() {
  // Ending life first makes running requests stop, so the wait below is short. The idle pool is
  // closed last because a download that is just finishing may still put its connection back.
  impl_->end_life();
  impl_->downloads.Cancel();
  (void)core::BlockOn(impl_->downloads.Join());
  impl_->idle.Close();
}

// Each call is a task on the client's worker that the caller awaits.
Task<Result<LoginModel>> ServiceClient::Login(std::string email, std::string password, bool automatic) {
  // The task gets its own copy of the impl_ pointer, so it does not depend on the ServiceClient
  // object once it has been created.
  return core::asio::co_spawn(impl_->ex, Impl::LoginOn(impl_, std::move(email), std::move(password), automatic),
                              core::asio::use_awaitable);
}

Task<bool> ServiceClient::CheckVersion() {
  return core::asio::co_spawn(impl_->ex, Impl::CheckVersionOn(impl_), core::asio::use_awaitable);
}

}  // namespace desktop::constant
