// One entry of the configuration's `listeners` list into a named inbound,
// built but not listening yet.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/common/structure/value.h"
#include "core/constant/inbound.h"

namespace core::listener {

// The entry's kind comes from its `type` (exact key and text: http, socks,
// mixed, redir, tproxy, tunnel, tun, tuic, vmess, shadowsocks); every other
// key belongs to the kind's option record, matched in any case and with "_"
// read as "-", numbers and flags also given as text. Fails with "missing
// type", "unsupport proxy type: <type>", the decoder's errors ("key '<key>'
// missing") or the kind's constructor's error.
Result<std::shared_ptr<constant::InboundListener>> ParseListener(const cfg::Map& entry);

}  // namespace core::listener
