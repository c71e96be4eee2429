// Error values in the style the whole core uses: a fixed text, an optional
// wrapped cause, identity comparison against sentinels through the wrap chain,
// and a timeout flag.
//
// Error, Result and IoResult are [[nodiscard]]: a caller handles the error or
// discards it on purpose with (void) and a comment saying why. The awaitables
// that return them (Task<Error>, ...) are asio::awaitable, already
// [[nodiscard]] themselves; g++ 12 does not warn when the result of a
// co_await is dropped, clang does (-Wunused-result).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace core {

class [[nodiscard]] Error {
 public:
  // The nil error.
  Error() = default;

  // A new error with a fixed text. Two errors made by separate calls are never
  // equal, even with the same text: sentinels are compared by identity.
  static Error New(std::string text);
  // A new error that reports itself as a timeout.
  static Error NewTimeout(std::string text);
  // From a system error code; its text is the code's message. Timeouts
  // (ETIMEDOUT, EAGAIN on a socket with SO_RCVTIMEO) report themselves as such.
  static Error FromCode(const std::error_code& ec);

  // Wraps cause: the last "%w" in format is replaced by the cause's text (an
  // earlier one, e.g. inside a host name, is left alone), and the cause stays
  // reachable for Is() and Timeout(). A nil cause gives "%!w(<nil>)"
  // as Go's formatter does and nothing to unwrap.
  static Error Wrap(std::string_view format, const Error& cause);
  // Wraps several causes (Go's Errorf with several %w): the last
  // causes.size() "%w" in format take the causes' texts, in order, and every
  // cause stays reachable for Is() and Timeout().
  static Error WrapAll(std::string_view format, const std::vector<Error>& causes);

  // Joins several errors: the texts one per line, nil errors skipped; nil when
  // all are nil. Is() and Timeout() look into every member.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full text; "<nil>" for the nil error.
  std::string Message() const;

  // True when this error is target or wraps target anywhere in its chain.
  // Is(nil) is true only for the nil error.
  bool Is(const Error& target) const;

  // True when this error or anything it wraps is a timeout.
  bool Timeout() const;

  // The directly wrapped causes (one for Wrap, several for Join).
  std::vector<Error> Unwrap() const;

  // Identity, as Go compares error values.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    bool timeout = false;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error, the C++ form of Go's (value, error) pair.
// A Result that nothing has filled yet.
extern const Error ErrResultUnset;  // "result not set"

template <class T>
class [[nodiscard]] Result {
 public:
  // Holds ErrResultUnset; exists because asio default-constructs task results.
  Result() : v_(std::in_place_index<1>, ErrResultUnset) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; nil when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// A byte count together with an error, as stream reads and writes report.
struct [[nodiscard]] IoResult {
  size_t n = 0;
  Error err;
};

// Process-wide sentinels shared by every subsystem.
// End of a stream: distinct from a read of zero bytes.
extern const Error ErrEOF;
// A read or write deadline passed: "i/o timeout", reports itself as a timeout.
extern const Error ErrDeadlineExceeded;
// An operation on a closed connection or listener.
extern const Error ErrClosed;
// A stream ended in the middle of a record or header.
extern const Error ErrUnexpectedEOF;

}  // namespace core
