/*
 * Loads rule sets and answers matches from them. A fetcher supplies bytes, rulesParse turns them
 * into a new strategy object for domains, IP ranges or full rules, and an atomic pointer swap puts
 * that strategy into use, so matching takes no lock of its own and sees either the old rules or
 * the new ones. The outer provider object wraps a shared body, which lets a running load outlive
 * it. Providers are created from configuration by ParseRuleProvider, registered by name, and found
 * by NewRuleSet when a RULE-SET rule is built.
 */
#include "core/rules/provider/provider.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "core/common/structure/structure.h"
#include "core/component/trie/domain_set.h"
#include "core/component/trie/domain_trie.h"
#include "core/component/trie/ipcidr_trie.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/provider/rule_file.h"

namespace core::rules::provider {

namespace {

// Works in two phases: entries go into a trie, and FinishInsert turns that into the set that Match
// reads. Insert needs the trie, so after FinishInsert a Reset has to come first.
class domainStrategy final : public ruleStrategy {
 public:
  domainStrategy() { Reset(); }
  size_t Count() const override { return count_; }
  void Reset() override {
    trie_ = std::make_unique<trie::DomainTrie<std::monostate>>();
    set_.reset();
    count_ = 0;
  }
  void Insert(std::string_view rule) override {
    // A true result is an error. The bad entry is logged and left out, and the rest of the list
    // still loads.
    if (trie_->Insert(rule, std::monostate{})) {
      log::Warnln("invalid domain:[{}]", rule);
      return;
    }
    ++count_;
  }
  void FinishInsert() override {
    // The set must be made before the trie is freed. From here on only the set takes up memory.
    set_ = trie_->NewDomainSet();
    trie_.reset();
  }
  // Until FinishInsert has run there is no set, and the answer is no.
  bool Match(const constant::Metadata& m) const override { return set_ && set_->Has(common::RuleHostOf(m)); }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }

 private:
  size_t count_ = 0;
  std::unique_ptr<trie::DomainTrie<std::monostate>> trie_;
  std::unique_ptr<trie::DomainSet> set_;
};

// Matches the destination address against a trie of prefixes. The trie can be queried while it
// fills, so FinishInsert has nothing to do.
class ipcidrStrategy final : public ruleStrategy {
 public:
  ipcidrStrategy() { Reset(); }
  size_t Count() const override { return count_; }
  void Reset() override {
    trie_ = std::make_unique<trie::IpCidrTrie>();
    count_ = 0;
    shouldResolveIP_ = false;
  }
  void Insert(std::string_view rule) override {
    if (trie_->AddIpCidrForString(rule)) {
      log::Warnln("invalid Ipcidr:[{}]", rule);
      return;
    }
    // Set by the first valid entry, so a list that is empty or wholly invalid never asks for a DNS
    // lookup.
    shouldResolveIP_ = true;
    ++count_;
  }
  void FinishInsert() override {}
  bool Match(const constant::Metadata& m) const override {
    // Metadata without a destination address is a plain miss, not an error.
    return trie_ && m.DstIP.IsValid() && trie_->IsContain(m.DstIP);
  }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return shouldResolveIP_; }

 private:
  size_t count_ = 0;
  bool shouldResolveIP_ = false;
  std::unique_ptr<trie::IpCidrTrie> trie_;
};

struct SplitRule {
  std::string keyword;
  std::string payload;
  std::vector<std::string> params;
};

// Keyword, payload and parameters at every ","; nothing trimmed.
SplitRule ruleParse(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      parts.push_back(line.substr(start));
      break;
    }
    parts.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  SplitRule r;
  // Without a comma the text becomes the payload and the keyword stays empty, which ParseRule
  // refuses as an unsupported type.
  if (parts.size() == 1) {
    r.payload = std::string(parts[0]);
    return r;
  }
  r.keyword = std::string(parts[0]);
  r.payload = std::string(parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) r.params.emplace_back(parts[i]);
  return r;
}

// Holds full rules built by the factory and matches when one of them does. The two needs are
// gathered while inserting, so asking for them later does not walk the list.
class classicalStrategy final : public ruleStrategy {
 public:
  explicit classicalStrategy(logic::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  size_t Count() const override { return count_; }
  void Reset() override {
    rules_.clear();
    count_ = 0;
    shouldResolveIP_ = false;
    shouldFindProcess_ = false;
  }
  void Insert(std::string_view rule) override {
    SplitRule r = ruleParse(rule);
    // Starts out as the error for the two refused keywords; for the others the factory's result
    // replaces it.
    Result<constant::RulePtr> parsed = Error::New("unsupported rule type on rule-set");
    // Members get an empty target, since only the yes or no of their match is used.
    if (r.keyword != "MATCH" && r.keyword != "SUB-RULE") parsed = parse_(r.keyword, r.payload, "", r.params, nullptr);
    if (!parsed.ok()) {
      log::Warnln("parse rule error:[{}]", parsed.error().Message());
      return;
    }
    constant::RulePtr rp = *parsed;
    // A nested rule set is stored in the form Weak() returns, and the needs below are read from
    // that form. The type check makes the downcast valid.
    if (rp->RuleType() == constant::RuleType::RuleSet) rp = static_cast<const RuleSet&>(*rp).Weak();
    // Read once, at insert time, and not asked again while this strategy is in use.
    shouldResolveIP_ = shouldResolveIP_ || rp->ShouldResolveIP();
    shouldFindProcess_ = shouldFindProcess_ || rp->ShouldFindProcess();
    rules_.push_back(rp);
    ++count_;
  }
  void FinishInsert() override {}
  bool Match(const constant::Metadata& m) const override {
    for (const auto& r : rules_) {
      if (r->Match(m).first) return true;
    }
    return false;
  }
  bool ShouldFindProcess() const override { return shouldFindProcess_; }
  bool ShouldResolveIP() const override { return shouldResolveIP_; }

 private:
  logic::ParseRuleFunc parse_;
  std::vector<constant::RulePtr> rules_;
  size_t count_ = 0;
  bool shouldResolveIP_ = false;
  bool shouldFindProcess_ = false;
};

// Gives null for a value outside the three behaviours; rulesParse turns that into an error.
std::unique_ptr<ruleStrategy> newStrategy(RuleBehavior behavior, const logic::ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return NewDomainStrategy();
    case RuleBehavior::IPCIDR:
      return NewIPCidrStrategy();
    case RuleBehavior::Classical:
      return NewClassicalStrategy(parse);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<ruleStrategy> NewDomainStrategy() { return std::make_unique<domainStrategy>(); }
std::unique_ptr<ruleStrategy> NewIPCidrStrategy() { return std::make_unique<ipcidrStrategy>(); }
std::unique_ptr<ruleStrategy> NewClassicalStrategy(logic::ParseRuleFunc parse) {
  return std::make_unique<classicalStrategy>(std::move(parse));
}

// Fills a new strategy on each call and never touches the one in use, so a failed load leaves
// matching as it was.
Result<StrategyPtr> rulesParse(std::string_view bytes, RuleBehavior behavior, RuleFormat format,
                               const logic::ParseRuleFunc& parse) {
  std::unique_ptr<ruleStrategy> s = newStrategy(behavior, parse);
  if (!s) return Error::New("unsupported behavior type");
  s->Reset();
  // Insert reports nothing back, so err tells only of a failure in reading the list itself; a bad
  // entry just costs that entry.
  Error err = ForEachEntry(bytes, format, [&](std::string_view entry) { s->Insert(entry); });
  if (err) return err;
  // Has to come before the strategy is published: a domain strategy matches nothing without it.
  s->FinishInsert();
  return StrategyPtr(std::move(s));
}

// The body of a rule set: its fetcher and the strategy in use.
class ruleSetProvider {
 public:
  // Leaves fetcher_ and strategy_ empty; NewRuleSetProvider sets both before the body is handed
  // out.
  ruleSetProvider(RuleBehavior behavior, RuleFormat format) : behavior_(behavior), format_(format) {}

  // A set that reaches itself through RULE-SET has no match result: the
  // inner visit answers no, and the first one is logged.
  bool Match(const constant::Metadata& m) const {
    // Takes its own reference, so an update that swaps the pointer during this match cannot free
    // the rules being read.
    StrategyPtr s = strategy_.load(std::memory_order_acquire);
    if (!s) return false;
    // Per thread, so two threads matching the same set at once are not mistaken for a loop. If A
    // holds B and B holds A, the list is A, B when A is entered again; that visit answers no and B
    // goes on with its other rules.
    thread_local std::vector<const ruleSetProvider*> visiting;
    for (const ruleSetProvider* p : visiting) {
      if (p == this) {
        // exchange returns the old value, so just one caller logs, even when several threads meet
        // the loop together.
        if (!loopLogged_.exchange(true, std::memory_order_relaxed)) {
          log::Warnln("[RuleSet] {} reaches itself through RULE-SET: the loop matches nothing", fetcher_->Name());
        }
        return false;
      }
    }
    visiting.push_back(this);
    const bool ok = s->Match(m);
    // Entries leave in reverse order of entry, so the last one is always this object.
    visiting.pop_back();
    return ok;
  }

  RuleBehavior behavior_;
  RuleFormat format_;
  std::shared_ptr<resource::Fetcher<StrategyPtr>> fetcher_;
  // Replaced as a whole on each load. The release store pairs with the acquire load, so a reader
  // that sees the new pointer also sees its filled contents.
  std::atomic<StrategyPtr> strategy_;
  // Mutable because the const Match sets it.
  mutable std::atomic<bool> loopLogged_{false};
};

// Stops the fetcher explicitly, as the body may live on in a running Initial or Update. The error
// is dropped because a destructor cannot return it.
RuleSetProvider::~RuleSetProvider() { (void)body_->fetcher_->Destroy(); }

std::string RuleSetProvider::Name() const { return body_->fetcher_->Name(); }
constant::provider::VehicleType RuleSetProvider::VehicleType() const { return body_->fetcher_->VehicleType(); }
RuleBehavior RuleSetProvider::Behavior() const { return body_->behavior_; }
RuleFormat RuleSetProvider::Format() const { return body_->format_; }
const constant::provider::VehiclePtr& RuleSetProvider::Vehicle() const { return body_->fetcher_->Vehicle(); }
std::optional<TimeSource::WallTime> RuleSetProvider::UpdatedAt() const { return body_->fetcher_->UpdatedAt(); }
Error RuleSetProvider::Destroy() { return body_->fetcher_->Destroy(); }

Task<Error> RuleSetProvider::Initial() {
  // The copy lives in the coroutine frame and keeps the body alive across co_await, even if the
  // provider object is destroyed meanwhile. Reading body_ after the wait would go through this,
  // which may be gone.
  std::shared_ptr<ruleSetProvider> body = body_;
  Result<StrategyPtr> r = co_await body->fetcher_->Initial();
  if (!r.ok()) co_return r.error();
  // Reached only on success; after an error the strategy set at construction stays.
  body->strategy_.store(*r, std::memory_order_release);
  co_return Error();
}

Task<Error> RuleSetProvider::Update() {
  std::shared_ptr<ruleSetProvider> body = body_;
  auto r = co_await body->fetcher_->Update();
  if (!r.ok()) co_return r.error();
  // When the fetcher reports the same content, the strategy in use stays and content is not read.
  if (!r->same) body->strategy_.store(*r->content, std::memory_order_release);
  co_return Error();
}

bool RuleSetProvider::Match(const constant::Metadata& metadata) const { return body_->Match(metadata); }

// shared_from_this requires that a shared_ptr already owns the provider, as NewRuleSetProvider
// arranges. It yields a pointer to const here, hence the cast.
constant::RulePtr RuleSetProvider::AsRule(const std::string& adapter) const {
  RuleProviderPtr self = std::const_pointer_cast<RuleSetProvider>(shared_from_this());
  // Built straight from this object without a registry lookup. The last argument leaves no-resolve
  // off.
  return std::make_shared<RuleSet>(Name(), adapter, std::move(self), false);
}

// Answers for the strategy in use at this moment, so the result may change after an update.
bool RuleSetProvider::ShouldFindProcess() const {
  StrategyPtr s = body_->strategy_.load(std::memory_order_acquire);
  return s && s->ShouldFindProcess();
}

bool RuleSetProvider::ShouldResolveIP() const {
  StrategyPtr s = body_->strategy_.load(std::memory_order_acquire);
  return s && s->ShouldResolveIP();
}

size_t RuleSetProvider::Count() const {
  StrategyPtr s = body_->strategy_.load(std::memory_order_acquire);
  return s ? s->Count() : 0;
}

// Wires up the body, the parser and the update callback without loading anything; the rules arrive
// with Initial.
RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                                   logic::ParseRuleFunc parse, TimeSourcePtr clock) {
  auto body = std::make_shared<ruleSetProvider>(behavior, format);
  // The body owns the fetcher and the fetcher owns the callback. A strong pointer in the callback
  // would close that circle and the body would never be freed.
  std::weak_ptr<ruleSetProvider> weak = body;
  // An empty strategy is in place from the start, so before the first load Count is 0 and Match is
  // false.
  body->strategy_.store(newStrategy(behavior, parse), std::memory_order_release);
  // Captures plain copies and not the body, so parsing does not depend on the provider's lifetime.
  auto parser = [behavior, format, parse](std::string_view bytes) { return rulesParse(bytes, behavior, format, parse); };
  auto onUpdate = [weak](StrategyPtr s) {
    // Does nothing if the body is already gone when the fetcher delivers.
    if (auto b = weak.lock()) b->strategy_.store(std::move(s), std::memory_order_release);
  };
  body->fetcher_ = resource::NewFetcher<StrategyPtr>(std::move(name), interval, std::move(vehicle), std::move(parser),
                                                    std::move(onUpdate), std::move(clock));
  return std::make_shared<RuleSetProvider>(std::move(body));
}

namespace {

// Decoding target for one provider entry. The tag name "provider" has to agree with the decoder
// option in ParseRuleProvider. Interval is in seconds.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Format;
  int64_t Interval = 0;
  static void Describe(structure::Fields<ruleProviderSchema>& f) {
    f.Field("Type", &ruleProviderSchema::Type, {{"provider", "type"}});
    f.Field("Behavior", &ruleProviderSchema::Behavior, {{"provider", "behavior"}});
    f.Field("Path", &ruleProviderSchema::Path, {{"provider", "path,omitempty"}});
    f.Field("URL", &ruleProviderSchema::URL, {{"provider", "url,omitempty"}});
    f.Field("Format", &ruleProviderSchema::Format, {{"provider", "format,omitempty"}});
    f.Field("Interval", &ruleProviderSchema::Interval, {{"provider", "interval,omitempty"}});
  }
};

const Error ErrNotSubPath = Error::New("path is not subpath of home directory");

struct Registry {
  // Guards the map: shared for lookups, exclusive for changes.
  std::shared_mutex mu;
  std::unordered_map<std::string, RuleProviderPtr> providers;
};

// Created on first use; C++ makes that first call thread-safe.
Registry& Providers() {
  static Registry r;
  return r;
}

}  // namespace

// Turns one configuration entry into a provider. It neither loads nor registers it: the caller
// runs Initial and SetRuleProvider. Names of behaviour, format and type are compared exactly, so
// "Domain" is refused.
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const cfg::Map& mapping, logic::ParseRuleFunc parse,
                                          TimeSourcePtr clock) {
  static const structure::DecoderOption option{"provider", true, nullptr};
  ruleProviderSchema schema;
  if (Error err = structure::NewDecoder(option).Decode(mapping, &schema)) return err;

  RuleBehavior behavior;
  if (schema.Behavior == "domain") {
    behavior = RuleBehavior::Domain;
  } else if (schema.Behavior == "ipcidr") {
    behavior = RuleBehavior::IPCIDR;
  } else if (schema.Behavior == "classical") {
    behavior = RuleBehavior::Classical;
  } else {
    return Error::New("unsupported behavior type: " + schema.Behavior);
  }

  RuleFormat format;
  // A missing format means YAML.
  if (schema.Format.empty() || schema.Format == "yaml") {
    format = RuleFormat::YamlRule;
  } else if (schema.Format == "text") {
    format = RuleFormat::TextRule;
  } else {
    return Error::New("unsupported format type: " + schema.Format);
  }

  constant::provider::VehiclePtr vehicle;
  if (schema.Type == "file") {
    vehicle = resource::NewFileVehicle(constant::Path.Resolve(schema.Path));
  } else if (schema.Type == "http") {
    std::string path;
    // A path given for a downloaded set must pass IsSafePath, otherwise the entry is refused with
    // the path in the message. Without one, the location is derived from the URL.
    if (!schema.Path.empty()) {
      path = constant::Path.Resolve(schema.Path);
      if (!constant::Path.IsSafePath(path)) return Error::Wrap("%w: " + path, ErrNotSubPath);
    } else {
      path = constant::Path.GetPathByHash("rules", schema.URL);
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path));
  } else {
    return Error::New("unsupported vehicle type: " + schema.Type);
  }

  return NewRuleSetProvider(name, behavior, format, std::chrono::seconds(schema.Interval), std::move(vehicle),
                            std::move(parse), std::move(clock));
}

// An existing entry of that name is replaced. If the map held the last reference, the old provider
// is destroyed, and its fetcher stopped, while the write lock is held.
void SetRuleProvider(const std::string& name, RuleProviderPtr provider) {
  std::unique_lock lk(Providers().mu);
  Providers().providers[name] = std::move(provider);
}

// Returns its own shared reference, so the provider stays valid after the lock is released, even
// if the entry is replaced.
RuleProviderPtr GetRuleProvider(const std::string& name) {
  std::shared_lock lk(Providers().mu);
  auto it = Providers().providers.find(name);
  return it == Providers().providers.end() ? nullptr : it->second;
}

// The lookup happens while the rule is built, so a provider has to be registered before the rules
// that name it are parsed.
Result<std::shared_ptr<RuleSet>> NewRuleSet(const std::string& name, const std::string& adapter, bool noResolveIP) {
  RuleProviderPtr p = GetRuleProvider(name);
  if (!p) return Error::New("rule set " + name + " not found");
  return std::make_shared<RuleSet>(name, adapter, std::move(p), noResolveIP);
}

}  // namespace core::rules::provider
