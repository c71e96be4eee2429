// Installing a parsed configuration into the running core.
//
// ApplyConfig replaces everything in one fixed order while the tunnel holds
// user traffic back (suspend, then inner while providers load, then running).
// UpdateConfig replaces only the proxies and proxy providers. Shutdown closes
// the TUN listener and the mixed, SOCKS and HTTP listeners for good (their
// loops joined) and stores the fake-IP pool; everything else stays: tunnel
// status, tables, providers with their timers, DNS, named listeners, fixed
// tunnels, time synchronisation and open connections.
//
// Ordering: one apply lock serialises ApplyConfig, UpdateConfig and Shutdown.
// A Shutdown or UpdateConfig issued while an apply runs waits for that apply
// to end and then acts on its result, so a Shutdown never leaves listeners
// that an earlier apply opened after it, and proxies given to a later
// UpdateConfig are never overwritten by an earlier apply's.
//
// No call reports an error: every failure is logged by the step that meets
// it and the sequence goes on.
#pragma once

#include <functional>
#include <memory>

#include "core/common/runtime.h"
#include "core/config/config.h"

namespace core::hub::executor {

// With force off only the named listeners are patched of the inbound side.
// listening, when set, is called once every listener of cfg has been
// started or has failed (listener::StartErrors tells which), before the
// providers load; also when the apply is cancelled before that point.
Task<void> ApplyConfig(std::shared_ptr<config::Config> cfg, bool force, std::function<void()> listening = {});
// Returns once the new proxy providers have been initialised.
Task<void> UpdateConfig(std::shared_ptr<config::Config> cfg);
Task<void> Shutdown();

}  // namespace core::hub::executor
