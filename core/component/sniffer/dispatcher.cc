/*
 * Finds the domain name of a TCP connection from its first bytes and writes it into the metadata.
 * TCPSniff decides whether the connection qualifies, sniffDomain peeks at the data and asks the
 * sniffers in turn, and replaceDomain stores the result. Failures are counted per destination in
 * skipList_, shared between connections under rwMux_, and a destination that fails too often is
 * skipped. A dispatcher from NewCloseSnifferDispatcher has no sniffers, so its TCPSniff changes
 * nothing.
 */
#include "core/component/sniffer/dispatcher.h"

#include <mutex>

#include "core/common/netip.h"
#include "core/log/log.h"

namespace core::sniffer {

namespace {

// A null set contains nothing.
bool Has(const DomainSetPtr& set, const std::string& name) { return set && set->Has(name); }

bool IsTCP(constant::NetWork n) { return n == constant::NetWork::TCP || n == constant::NetWork::All; }

// Errors that reads on a socket report (time-outs, resets, other transport
// failures), as opposed to the end of the stream or the time-out of an
// in-memory pipe: the connection goes down to a socket.
bool IsNetOpError(const net::Conn& conn, const Error& err) {
  // Tested first: an orderly end is not a transport failure, even on a socket.
  if (err.Is(ErrEOF)) return false;
  const net::Conn* c = &conn;
  while (auto up = c->Upstream()) c = up.get();
  // The innermost connection decides: wrappers are peeled off above, and a negative handle means
  // there is no socket below.
  return c->NativeHandle() >= 0;
}

}  // namespace

uint8_t SnifferDispatcher::FailureCount(const std::string& dst) {
  // A dispatcher without a skip list has no failures to report.
  if (!skipList_) return 0;
  std::shared_lock lk(rwMux_);
  return skipList_->Get(dst).value_or(0);
}

Task<void> SnifferDispatcher::TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata) {
  constant::Metadata& m = *metadata;
  // Three ways to qualify: no host name while parsePureIp_ is on, a host in forceDomain_, or DNS
  // mapping mode while forceDnsMapping_ is on. With an empty Host and parsePureIp_ off, mapping
  // can still let the connection through.
  const bool pure_ip = m.Host.empty() && parsePureIp_;
  const bool forced = !pure_ip && Has(forceDomain_, m.Host);
  const bool mapping = m.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_;
  if (!pure_ip && !forced && !mapping) co_return;

  bool found = false;
  bool overrideDest = false;
  for (const auto& [s, config] : sniffers_) {
    if (IsTCP(s->SupportNetwork()) && s->SupportPort(m.DstPort)) {
      found = true;
      // The first sniffer that covers the port settles the override, whichever sniffer finds the
      // name later.
      overrideDest = config.OverrideDest;
      break;
    }
  }
  // A dispatcher with no sniffers also leaves here, before skipList_ is used.
  if (!found) co_return;

  std::string dst = m.DstIP.String() + ":" + std::to_string(m.DstPort);
  {
    std::shared_lock lk(rwMux_);
    auto count = skipList_->Get(dst);
    if (count && *count > kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", dst);
      co_return;
    }
  }

  Result<std::string> host = co_await sniffDomain(conn, metadata, dst);
  if (!host.ok()) {
    cacheSniffFailed(dst);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", m.SrcIP.String(), m.SrcPort,
                 m.String(), m.DstPort);
    co_return;
  }
  // The name was found but is not wanted: the metadata stays as it was, and the return comes
  // before the failure count is cleared.
  if (Has(skipSNI_, *host)) {
    log::Debugln("[Sniffer] Skip sni[{}]", *host);
    co_return;
  }
  {
    std::shared_lock lk(rwMux_);
    skipList_->Delete(dst);
  }
  replaceDomain(m, *host, overrideDest);
}

Task<Result<std::string>> SnifferDispatcher::sniffDomain(std::shared_ptr<net::BufferedConn> conn,
                                                         constant::MetadataPtr metadata, std::string dst) {
  for (const auto& entry : sniffers_) {
    const SnifferPtr& s = entry.first;
    if (s->SupportNetwork() != constant::NetWork::TCP) continue;

    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kPeekTimeout);  // a socket always takes it
    // Peeking leaves the bytes in the buffer for the connection's next reader. Waiting for one
    // byte is enough, as the second peek takes whatever arrived with it. The deadline is lifted
    // right afterwards, or it would cut off later reads.
    net::BufferedConn::PeekResult first = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(net::Deadline{});
    if (first.err) {
      if (IsNetOpError(*conn, first.err)) {
        cacheSniffFailed(dst);
        log::Errorln("[Sniffer] [{}] may not have any sent data, Consider adding skip", metadata->DstIP.String());
        (void)conn->Close();  // the client sent nothing: give up on it
      }
      // Ends the whole search: the other sniffers would wait for the same missing bytes.
      co_return first.err;
    }

    net::BufferedConn::PeekResult all = co_await conn->Peek(conn->Buffered());
    if (all.err) {
      log::Debugln("[Sniffer] the data length not enough");
      continue;
    }
    Result<std::string> host = s->SniffTCP(all.bytes);
    // An empty name is no name: it would empty Host on override and leave a
    // fake-IP connection nothing to dial.
    if (!host.ok() || host->empty() || IPAddr::Parse(*host).ok()) continue;
    co_return host;
  }
  co_return ErrAllSnifferFailed;
}

void SnifferDispatcher::cacheSniffFailed(const std::string& dst) {
  // Exclusive, because reading and storing the count must be one step; otherwise two failures at
  // once could count as one.
  std::unique_lock lk(rwMux_);
  uint8_t count = skipList_->Get(dst).value_or(0);
  // Stops at kMaxFailures + 1, the first value at which TCPSniff skips the destination.
  if (count <= kMaxFailures) ++count;
  skipList_->Set(dst, count);
}

void SnifferDispatcher::replaceDomain(constant::Metadata& metadata, const std::string& host, bool overrideDest) {
  // SniffHost is set in either case; Host keeps its old value unless the override is on.
  metadata.SniffHost = host;
  if (overrideDest) metadata.Host = host;
  metadata.DNSMode = constant::DNSMode::Normal;
  log::Debugln("[Sniffer] Sniff TCP [{}]-->[{}] success, replace domain [{}]-->[{}]", metadata.SourceDetail(),
               metadata.RemoteAddress(), metadata.Host, host);
}

std::pair<std::shared_ptr<SnifferDispatcher>, Error> NewSnifferDispatcher(
    const std::map<constant::sniffer::Type, SnifferConfig>& snifferConfig, DomainSetPtr forceDomain,
    DomainSetPtr skipSNI, bool forceDnsMapping, bool parsePureIp, TimeSourcePtr clock) {
  auto d = std::make_shared<SnifferDispatcher>();
  d->enable_ = true;
  d->forceDomain_ = std::move(forceDomain);
  d->skipSNI_ = std::move(skipSNI);
  d->forceDnsMapping_ = forceDnsMapping;
  d->parsePureIp_ = parsePureIp;
  if (clock) {
    d->skipList_ = cache::New<std::string, uint8_t>(cache::WithSize(kSkipListSize), cache::WithAge(kSkipListAge),
                                                    cache::WithClock(clock));
  } else {
    d->skipList_ = cache::New<std::string, uint8_t>(cache::WithSize(kSkipListSize), cache::WithAge(kSkipListAge));
  }
  // The map iterates in key order, and sniffDomain tries the sniffers in that same order.
  for (const auto& [kind, config] : snifferConfig) {
    auto s = NewSniffer(kind, config);
    if (!s.ok()) {
      log::Errorln("Sniffer name[{}] is error", constant::sniffer::String(kind));
      // The partly built dispatcher is dropped; the caller gets a closed one beside the error, not
      // a null pointer.
      return {NewCloseSnifferDispatcher(), s.error()};
    }
    d->sniffers_.emplace_back(*s, config);
  }
  return {d, Error()};
}

std::shared_ptr<SnifferDispatcher> NewCloseSnifferDispatcher() { return std::make_shared<SnifferDispatcher>(); }

}  // namespace core::sniffer
