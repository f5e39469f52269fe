// The syntax check of rule scripts: compiled, never run.

#include <gtest/gtest.h>

#include "Classes/EngineLua.h"

using namespace quintor;

TEST(EngineLuaTest, SyntaxCheckGivesTheErrorWithItsLineAndRunsNothing) {
  struct Case {
    std::string Script;
    std::optional<std::string> Error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"setparameter('desk/logic/5', value)\nprint(valuestr)", std::nullopt},
      // Run, this would never end; compiled, it is fine.
      {"while true do end", std::nullopt},
      {"error('raised only when run')", std::nullopt},
      {"local x = 1\n\nif x then\n  print(x)\n", "LUA Script:5: 'end' expected (to close 'if' at line 3) near <eof>"},
      {"x = = 2", "LUA Script:1: unexpected symbol near '='"},
      {"a = 1\nb = 'open", "LUA Script:2: unfinished string near <eof>"},
      // Binary chunks are refused, so the check cannot be passed with precompiled code.
      {"\x1bLua", "attempt to load a binary chunk (mode is 't')"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLuaSyntax(c.Script), c.Error) << c.Script;
}
