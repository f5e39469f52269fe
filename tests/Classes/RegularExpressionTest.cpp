#include "Classes/RegularExpression.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace quintor;

TEST(RegularExpression, MatchesByOptions) {
  struct Case {
    const char* Pattern;
    TRegularExpressionOptions Options;
    const char* Text;
    bool Expected;
  };
  const Case cases[] = {
      {"^ON", {}, "ONAIR", true},
      {"^ON", {}, "on air", false},
      {"^ON", {reoCaseless}, "on air", true},
      {"AIR", {}, "ONAIR", true},  // unanchored: anywhere
      {"logic/\\d+", {reoAnchored}, "logic/12", true},
      {"logic/\\d+", {reoAnchored}, "logic/12/x", false},    // must reach the end
      {"logic/\\d+", {reoAnchored}, "xlogic/12", false},     // must start at the start
      {"^logic/\\d+$", {reoAnchored}, "logic/12\n", false},  // "$" alone would accept this
      {"a|ab", {reoAnchored}, "ab", true},                   // backtracks into the second alternative
      {"x*", {}, "abc", true},                               // an empty match is a match...
      {"x*", {reoNotEmpty}, "abc", false},                   // ...unless excluded
      {"x*", {reoNotEmpty}, "axb", true},                    // a non-empty match later in the text counts
      {"^.$", {}, "\xC3\xA4", true},                         // UTF mode: one character, two bytes
      {"a",
       {},
       "\xFF"
       "a",
       true},  // invalid UTF-8 in the text is no error
  };
  for (const auto& c : cases) {
    TRegularExpression re(c.Pattern, c.Options);
    EXPECT_EQ(re.IsMatch(c.Text), c.Expected) << c.Pattern << " on " << c.Text;
    EXPECT_EQ(re.Match(c.Text).Matched, c.Expected) << c.Pattern << " on " << c.Text;
  }
}

TEST(RegularExpression, GroupsOfAMatch) {
  TRegularExpression re("channel/(\\d+)/(level|mute)(/(x))?", {reoAnchored});
  EXPECT_EQ(re.GetGroupCount(), 4);
  auto m = re.Match("channel/3/level");
  ASSERT_TRUE(m);
  ASSERT_EQ(m.Groups.size(), 5u);
  EXPECT_EQ(m.Group(0), "channel/3/level");
  EXPECT_EQ(m.Group(1), "3");
  EXPECT_EQ(m.Group(2), "level");
  EXPECT_FALSE(m.HasGroup(3));
  EXPECT_EQ(m.Group(4), "");
  EXPECT_EQ(m.Group(99), "");

  // A group that did not take part, followed by one that did.
  auto m2 = TRegularExpression("(a)?(b)").Match("b");
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2.HasGroup(1));
  EXPECT_TRUE(m2.HasGroup(2));
  EXPECT_EQ(m2.Group(2), "b");

  EXPECT_FALSE(re.Match("channel/x/level"));
  EXPECT_TRUE(re.Match("channel/x/level").Groups.empty());
}

TEST(RegularExpression, InvalidPatternRaises) {
  for (const char* pattern : {"(", "[a-", "a{2,1}", "\xFF"}) {
    try {
      TRegularExpression re(pattern);
      ADD_FAILURE() << "no error for " << pattern;
    } catch (const Exception& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  try {
    TRegularExpression re("(");
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "missing closing parenthesis");
  }
}

TEST(RegularExpressionCache, SharesOnePatternPerTextAndOptions) {
  TRegularExpressionCache::Clear();
  auto a = TRegularExpressionCache::Get("^ON");
  auto b = TRegularExpressionCache::Get("^ON");
  auto c = TRegularExpressionCache::Get("^ON", {reoCaseless});
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_FALSE(a->IsMatch("on"));
  EXPECT_TRUE(c->IsMatch("on"));
  EXPECT_EQ(TRegularExpressionCache::GetCount(), 2u);

  EXPECT_THROW(TRegularExpressionCache::Get("("), Exception);
  EXPECT_THROW(TRegularExpressionCache::Get("("), Exception);  // raises again, nothing kept
  EXPECT_EQ(TRegularExpressionCache::GetCount(), 2u);
}

// Many threads share cached patterns and match with them at once (run under TSan/ASan).
TEST(RegularExpressionCache, ConcurrentGetAndMatch) {
  TRegularExpressionCache::Clear();
  // Each thread keeps the objects it got: one pattern is compiled once and shared by all.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<const TRegularExpression*>> got(4, std::vector<const TRegularExpression*>(10, nullptr));
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const int n = (i + t) % 10;
        std::string number = std::to_string(n);
        auto re = TRegularExpressionCache::Get("logic/(" + number + ")", {reoAnchored});
        if (re->GetPattern() != "logic/(" + number + ")") ++wrong;
        if (got[t][n] && got[t][n] != re.get()) ++wrong;
        got[t][n] = re.get();
        auto m = re->Match("logic/" + number);
        if (!m || m.Group(1) != number || re->IsMatch("logic/" + number + "0") || re->IsMatch("x/logic/" + number))
          ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(TRegularExpressionCache::GetCount(), 10u);
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE(got[0][n], nullptr);
    for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t][n], got[0][n]);
  }
}
