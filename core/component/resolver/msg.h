// The DNS message, as the layers below the DNS subsystem see it. Its owner,
// the DNS message code, sits above them; they only pass messages along by
// shared_ptr (resolver exchanges, the DNS request context), so a declaration
// is all they need. The owner must define it as a class. This is the one
// place that declares it.
#pragma once

namespace core::dns {
class Msg;
}  // namespace core::dns
