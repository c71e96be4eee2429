/*
 * Builds immutable error nodes and searches the trees they form. An Error is a shared pointer to a
 * const Node, empty for nil, so copies share one node and being equal means being the same node.
 * The wrapping functions and Join put the causes' texts into a new node's text and keep the causes
 * beside it. Is and Timeout then walk down those causes depth first.
 */
#include "core/common/error.h"

#include <cerrno>

namespace core {

// Each sentinel is one node made at static initialisation. Returning or wrapping it copies only
// the pointer, which is why Is can still recognise it.
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrDeadlineExceeded = Error::NewTimeout("i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrResultUnset = Error::New("result not set");

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), false, {}}));
}

Error Error::NewTimeout(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), true, {}}));
}

Error Error::FromCode(const std::error_code& ec) {
  // A zero code means success, so it becomes the nil error and not an error with a success text.
  if (!ec) return Error();
  const bool timeout = ec == std::errc::timed_out;
  return Error(std::make_shared<const Node>(Node{ec.message(), timeout, {}}));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  const std::string cause_text = cause ? cause.Message() : "%!w(<nil>)";
  // Only the last "%w" is the cause's place: an earlier one belongs to text
  // that came from elsewhere (a host name, a peer's message) and stays as it is.
  std::string text(format);
  if (auto at = text.rfind("%w"); at != std::string::npos) text.replace(at, 2, cause_text);
  Node node{std::move(text), false, {}};
  // The cause is attached even when format has no marker, so Is and Timeout still reach it.
  if (cause) node.causes.push_back(cause);
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::WrapAll(std::string_view format, const std::vector<Error>& causes) {
  std::string text(format);
  size_t limit = std::string::npos;  // the next "%w" starts at or before this
  // Markers are filled from the right, the last cause first. Moving limit to the left of each
  // replaced marker keeps a "%w" inside an inserted message from being filled in turn.
  for (size_t i = causes.size(); i-- > 0;) {
    const auto at = text.rfind("%w", limit);
    // With more causes than markers the earliest causes get no place in the text, but they are
    // still attached below.
    if (at == std::string::npos) break;
    text.replace(at, 2, causes[i] ? causes[i].Message() : "%!w(<nil>)");
    // Nothing lies to the left of position 0, and at - 1 would wrap round to npos and search the
    // whole text again.
    if (at == 0) break;
    limit = at - 1;
  }
  Node node{std::move(text), false, {}};
  for (const auto& c : causes) {
    if (c) node.causes.push_back(c);
  }
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::Join(const std::vector<Error>& errors) {
  Node node;
  for (const auto& e : errors) {
    if (!e) continue;
    // Tests the causes and not the text, so a first error with an empty message still gets its
    // line break.
    if (!node.causes.empty()) node.text += '\n';
    node.text += e.Message();
    node.causes.push_back(e);
  }
  if (node.causes.empty()) return Error();
  return Error(std::make_shared<const Node>(std::move(node)));
}

std::string Error::Message() const { return node_ ? node_->text : "<nil>"; }

bool Error::Is(const Error& target) const {
  // A nil target matches only a nil error; it is never found inside a chain.
  if (!target) return !node_;
  if (!node_) return false;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

bool Error::Timeout() const {
  if (!node_) return false;
  // New wrapper nodes carry no flag of their own, so a wrapped timeout is found through the causes
  // below.
  if (node_->timeout) return true;
  for (const auto& c : node_->causes) {
    if (c.Timeout()) return true;
  }
  return false;
}

std::vector<Error> Error::Unwrap() const { return node_ ? node_->causes : std::vector<Error>{}; }

}  // namespace core
