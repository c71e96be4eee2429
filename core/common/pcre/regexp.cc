#include "core/common/pcre/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace core::pcre {

namespace {

// Backtracking steps and nesting one search may take before it is given up.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

// Match data for one pair of offsets, one per thread, made on first use.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(md); }
  };
  thread_local Holder holder;
  return holder.md;
}

// One match context with the limits; read-only after construction.
const pcre2_match_context* Limits() {
  static pcre2_match_context* mc = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  return mc;
}

}  // namespace

struct Regexp::Code {
  pcre2_code* re = nullptr;
};

Regexp::Regexp(std::string pattern, Code* code) : pattern_(std::move(pattern)), code_(code) {}

Regexp::~Regexp() {
  pcre2_code_free(code_->re);
  delete code_;
}

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern) {
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &errcode, &erroffset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errcode, buf, sizeof buf);
    return Error::New(fmt::format("{} at offset {} in `{}`", reinterpret_cast<const char*>(buf), erroffset, pattern));
  }
  // Without JIT (not available on every machine) the interpreter serves.
  (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  auto* code = new Code{re};
  return std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), code));
}

bool Regexp::MatchString(std::string_view text) const {
  const int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             ThreadMatchData(), const_cast<pcre2_match_context*>(Limits()));
  // Negative: no match, or a limit was hit; either way the name does not match.
  return rc >= 0;
}

std::vector<std::string> Regexp::FindStringSubmatch(std::string_view text) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->re, nullptr);
  std::vector<std::string> out;
  const int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                             const_cast<pcre2_match_context*>(Limits()));
  if (rc >= 0) {
    const uint32_t n = pcre2_get_ovector_count(md);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    for (uint32_t i = 0; i < n; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) {
        out.emplace_back();
      } else {
        out.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace core::pcre
