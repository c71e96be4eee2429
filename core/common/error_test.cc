/*
 * Checks Error's texts, identity and cause chains, and the two states of a Result. The tests build
 * small trees with Wrap, WrapAll and Join and then query them from the outermost error, comparing
 * both the combined text and what Is, Timeout and Unwrap still find inside.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ErrorTest, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  Error e = Error::New("no support");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "no support");
}

TEST(ErrorTest, SentinelsCompareByIdentityThroughWrapAndJoin) {
  const Error sentinel = Error::New("boom");
  const Error same_text = Error::New("boom");
  // Equal texts are not enough: each call to New makes its own node, and only the node is
  // compared.
  EXPECT_FALSE(same_text.Is(sentinel));
  EXPECT_NE(same_text, sentinel);

  Error wrapped = Error::Wrap("connect failed: %w", sentinel);
  EXPECT_EQ(wrapped.Message(), "connect failed: boom");
  Error twice = Error::Wrap("proxy 3: %w", wrapped);
  EXPECT_EQ(twice.Message(), "proxy 3: connect failed: boom");
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_TRUE(twice.Is(wrapped));
  // The search goes from the wrapper down to its causes, never from a cause up to what wraps it.
  EXPECT_FALSE(wrapped.Is(twice));

  Error joined = Error::Join({Error::New("a"), Error(), twice});
  // The nil error in the middle leaves no empty line, and the chain inside twice keeps its full
  // text.
  EXPECT_EQ(joined.Message(), "a\nproxy 3: connect failed: boom");
  EXPECT_TRUE(joined.Is(sentinel));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(sentinel.Is(Error()));
}

TEST(ErrorTest, OnlyTheLastMarkerTakesTheCause) {
  // The host name happens to contain "%w" between "evil" and "host". The search from the right
  // finds the marker after the colon first and leaves the name whole.
  Error e = Error::Wrap("couldn't find ip: evil%whost: %w", Error::New("boom"));
  EXPECT_EQ(e.Message(), "couldn't find ip: evil%whost: boom");
}

TEST(ErrorTest, WrapAllFillsTheLastMarkersInOrder) {
  const Error a = Error::New("all failed"), b = Error::NewTimeout("i/o timeout");
  Error e = Error::WrapAll("%w, first error: %w", {a, b});
  EXPECT_EQ(e.Message(), "all failed, first error: i/o timeout");
  EXPECT_TRUE(e.Is(a));
  EXPECT_TRUE(e.Is(b));
  EXPECT_TRUE(e.Timeout());
  // A marker before the last ones belongs to other text.
  EXPECT_EQ(Error::WrapAll("host %w: %w", {a}).Message(), "host %w: all failed");
  // With adjacent markers b goes in at position 2, the search limit becomes 1, and a is then found
  // at 0.
  EXPECT_EQ(Error::WrapAll("%w%w", {a, b}).Message(), "all failedi/o timeout");
  // One marker for two causes goes to the last one, so the text of a does not appear.
  EXPECT_EQ(Error::WrapAll("only %w", {a, b}).Message(), "only i/o timeout");
}

TEST(ErrorTest, WrapOfNilCause) {
  Error e = Error::Wrap("x: %w", Error());
  EXPECT_EQ(e.Message(), "x: %!w(<nil>)");
  // The placeholder is text only; a nil cause is not stored, so there is nothing to unwrap.
  EXPECT_TRUE(e.Unwrap().empty());
}

TEST(ErrorTest, TimeoutSurvivesWrapping) {
  EXPECT_TRUE(ErrDeadlineExceeded.Timeout());
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "i/o timeout");
  EXPECT_TRUE(Error::Wrap("read: %w", ErrDeadlineExceeded).Timeout());
  EXPECT_TRUE(Error::Join({Error::New("x"), ErrDeadlineExceeded}).Timeout());
  EXPECT_FALSE(Error::New("x").Timeout());
  EXPECT_TRUE(Error::FromCode(std::make_error_code(std::errc::timed_out)).Timeout());
  // A default error_code is zero, which means success, so the result is nil.
  EXPECT_FALSE(Error::FromCode(std::error_code()));
}

TEST(ResultTest, ValueOrError) {
  // The implicit constructors let a function return a plain value or an Error where a Result is
  // declared.
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error::New("bad");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad");
}

}  // namespace
}  // namespace core
