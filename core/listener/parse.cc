/*
 * Turns one configuration entry into an inbound listener object. ParseListener finds the entry's
 * type, looks it up in a fixed table and calls the function found there, an instance of Parse that
 * decodes the entry into the kind's option record and gives the record to the kind's constructor.
 * A new kind needs a table row whose constructor takes its option record by value.
 */
#include "core/listener/parse.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>

#include "core/common/structure/structure.h"
#include "core/listener/inbound/inbound.h"

namespace core::listener {
namespace {

using ListenerResult = Result<std::shared_ptr<constant::InboundListener>>;
using Parser = ListenerResult (*)(const structure::Decoder& d, const cfg::Map& entry);

// A fresh record of the kind with its preset values, the entry decoded over
// it, then the kind's constructor.
template <class O, ListenerResult (*New)(O)>
ListenerResult Parse(const structure::Decoder& d, const cfg::Map& entry) {
  O option;  // the records' own initialisers are the presets
  // Returning here keeps a half-filled record from reaching the constructor.
  if (Error e = d.Decode(entry, &option)) return e;
  return New(std::move(option));
}

const std::map<std::string, Parser, std::less<>>& Kinds() {
  namespace in = inbound;
  // Built once, on the first call, and only read afterwards.
  static const std::map<std::string, Parser, std::less<>> kinds = {
      {"tun", &Parse<in::TunOption, &in::NewTun>},
      {"http", &Parse<in::HTTPOption, &in::NewHTTP>},
      {"tuic", &Parse<in::TuicOption, &in::NewTuic>},
      {"socks", &Parse<in::SocksOption, &in::NewSocks>},
      {"vmess", &Parse<in::VmessOption, &in::NewVmess>},
      {"mixed", &Parse<in::MixedOption, &in::NewMixed>},
      {"redir", &Parse<in::RedirOption, &in::NewRedir>},
      {"tproxy", &Parse<in::TProxyOption, &in::NewTProxy>},
      {"tunnel", &Parse<in::TunnelOption, &in::NewTunnel>},
      {"shadowsocks", &Parse<in::ShadowSocksOption, &in::NewShadowSocks>},
  };
  return kinds;
}

}  // namespace

ListenerResult ParseListener(const cfg::Map& entry) {
  static const structure::DecoderOption option{"inbound", true, &structure::DefaultKeyReplacer};
  const structure::Decoder decoder = structure::NewDecoder(option);

  const cfg::Value* type = nullptr;
  // The first "type" key wins, and IsString guards AsString against keys of other kinds.
  for (const cfg::MapEntry& e : entry) {
    if (e.key.IsString() && e.key.AsString() == "type") {
      type = &e.value;
      break;
    }
  }
  // A null or numeric type ends here too, with the same error as an absent one.
  if (type == nullptr || !type->IsString()) return Error::New("missing type");
  const auto kind = Kinds().find(type->AsString());
  if (kind == Kinds().end()) return Error::New(fmt::format("unsupport proxy type: {}", type->AsString()));
  return kind->second(decoder, entry);
}

}  // namespace core::listener
