/*
 * Checks that wrapping an error joins the two texts and leaves the inner error reachable, both by
 * identity and as the cause.
 */
#include "base/error.h"
#include "base/errorf.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, WrapKeepsCauseAndIdentity) {
  const base::Error sentinel("Must call Open first");
  const base::Error wrapped = base::Wrap("could not get device count", sentinel);
  EXPECT_EQ(wrapped.Message(), "could not get device count: Must call Open first");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(base::Error("Must call Open first")));  // same text, other error
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), sentinel.Message());
}

TEST(Error, CodeFoundThroughChain) {
  const auto coded = base::Error::WithCode("DHYANA SDK ERROR (2): TUCAMRET_RECEIVE_FINISH", 2);
  // Unlike Wrap, Wrapf adds no text of the cause, so the format places it.
  const auto outer = base::Wrapf(coded, "could not arm: {}", coded.Message());
  // The wrapper has no code itself; FindCode gets the 2 from the cause.
  EXPECT_EQ(outer.Code(), std::nullopt);
  EXPECT_EQ(outer.FindCode(), 2);
  EXPECT_EQ(fmt::format("{}", outer), "could not arm: DHYANA SDK ERROR (2): TUCAMRET_RECEIVE_FINISH");
}

}  // namespace
