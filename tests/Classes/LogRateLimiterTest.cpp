/*
 * Checks when TLogRateLimiter lets a message through and how many it reports as held back. Times
 * are passed to Allow as computed values, so nothing sleeps and the edges of the interval are
 * exact.
 */
#include "Classes/LogRateLimiter.h"

#include <gtest/gtest.h>

namespace quintor {
namespace {

using namespace std::chrono_literals;

TEST(LogRateLimiterTest, OneLinePerIntervalAndKeyWithTheHeldBackCount) {
  TLogRateLimiter limiter(1000ms);
  const auto t0 = TLogRateLimiter::TClock::time_point{} + 10s;
  // Starts at 99 so that the 0 below proves Allow sets the count.
  uint64_t suppressed = 99;
  ASSERT_TRUE(limiter.Allow("refused 10.0.0.1", suppressed, t0));
  EXPECT_EQ(suppressed, 0u);
  // Another key has its own budget.
  ASSERT_TRUE(limiter.Allow("refused 10.0.0.2", suppressed, t0 + 1ms));
  // The refused calls must not extend the interval: it runs from the allowed call at t0, so 1000
  // ms is enough although the last refusal was at 999 ms.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(limiter.Allow("refused 10.0.0.1", suppressed, t0 + 999ms));
  ASSERT_TRUE(limiter.Allow("refused 10.0.0.1", suppressed, t0 + 1000ms));
  EXPECT_EQ(suppressed, 7u);
  // The count starts over after it was reported.
  ASSERT_TRUE(limiter.Allow("refused 10.0.0.1", suppressed, t0 + 2500ms));
  EXPECT_EQ(suppressed, 0u);

  EXPECT_EQ(TLogRateLimiter::WithSuppressedCount("Too many clients", 0), "Too many clients");
  EXPECT_EQ(TLogRateLimiter::WithSuppressedCount("Too many clients", 7),
            "Too many clients (7 similar messages suppressed)");
}

TEST(LogRateLimiterTest, KeysFromPeersDoNotGrowTheTableButKeepTheirHeldBackCounts) {
  TLogRateLimiter limiter(1000ms, 4);
  const auto t0 = TLogRateLimiter::TClock::time_point{} + 10s;
  uint64_t suppressed = 0;
  ASSERT_TRUE(limiter.Allow("a", suppressed, t0));
  // This one refusal is the count expected at the end.
  EXPECT_FALSE(limiter.Allow("a", suppressed, t0 + 1ms));
  // Many one-off keys later, "a" still reports what it held back...
  for (int i = 0; i < 1000; ++i)
    limiter.Allow("peer " + std::to_string(i), suppressed, t0 + 2s + std::chrono::milliseconds(i));
  ASSERT_TRUE(limiter.Allow("a", suppressed, t0 + 5s));
  EXPECT_EQ(suppressed, 1u);
}

}  // namespace
}  // namespace quintor
