#include <fmt/format.h>

#include "core/transport/ssr/obfs/obfs.h"

namespace core::transport::ssr::obfs {

namespace {

// plain: the connection as it is.
class plainObfs final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) override { return c; }
};

}  // namespace

Sources WithDefaultSources(Sources s) {
  if (!s.fast) s.fast = tools::FastRandom();
  if (!s.secure) s.secure = tools::SecureRandom();
  if (!s.clock) s.clock = RealTime();
  return s;
}

const std::vector<std::pair<std::string, obfsEntry>>& obfsRegistry() {
  static const std::vector<std::pair<std::string, obfsEntry>> registry = [] {
    const obfsCreator tls = [](const Base& b, const Sources& s) -> ObfsPtr {
      return std::make_shared<tls12Ticket>(b, s);
    };
    std::vector<std::pair<std::string, obfsEntry>> r;
    r.emplace_back("plain", obfsEntry{0, [](const Base&, const Sources&) -> ObfsPtr {
                                        return std::make_shared<plainObfs>();
                                      }});
    r.emplace_back("http_simple", obfsEntry{0, [](const Base& b, const Sources& s) -> ObfsPtr {
                                              return std::make_shared<httpObfs>(b, false, s);
                                            }});
    r.emplace_back("http_post", obfsEntry{0, [](const Base& b, const Sources& s) -> ObfsPtr {
                                            return std::make_shared<httpObfs>(b, true, s);
                                          }});
    r.emplace_back("random_head", obfsEntry{0, [](const Base& b, const Sources& s) -> ObfsPtr {
                                              return std::make_shared<randomHead>(b, s);
                                            }});
    // The two names behave the same.
    r.emplace_back("tls1.2_ticket_auth", obfsEntry{5, tls});
    r.emplace_back("tls1.2_ticket_fastauth", obfsEntry{5, tls});
    return r;
  }();
  return registry;
}

Result<PickedObfs> PickObfs(std::string_view name, const Base& base, const Sources& sources) {
  for (const auto& [n, entry] : obfsRegistry()) {
    if (n == name) return PickedObfs{entry.New(base, sources), entry.overhead};
  }
  return Error::New(fmt::format("Obfs {} not supported", name));
}

}  // namespace core::transport::ssr::obfs
