#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"
#include "Version.h"

namespace quintor {
namespace {

std::string RunAndCapture(const std::string& iArguments, int& oExitCode) {
  std::string command = test::BinaryPath("quintor") + " " + iArguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  oExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(ProgramTest, VersionAndHelp) {
  int code = -1;
  EXPECT_EQ(RunAndCapture("--version", code), std::string("Quintor ") + QuintorVersionString + "\n");
  EXPECT_EQ(code, 0);
  EXPECT_NE(RunAndCapture("--help", code).find("Usage: quintor"), std::string::npos);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quintor
