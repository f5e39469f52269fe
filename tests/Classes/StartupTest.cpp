/*
 * Checks how the root folder is read from the command line and how the folders are created on
 * disk. The parsing cases share one table with "/default/" as the fallback; the disk test works in
 * a temporary directory and reads the permission bits back.
 */
#include "Classes/Startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.h"

using namespace quintor;

TEST(StartupTest, RootFolderFromTheCommandLine) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Expected;
  };
  // With "-rootfolder", "-rootfolder", "/c" the first option takes the second as its value; the
  // second is then read as an option too and takes "/c", which wins as the later one.
  const std::vector<Case> cases = {
      {"none", {}, "/default/"},
      {"absolute", {"-rootfolder", "/srv/q"}, "/srv/q/"},
      {"last one wins", {"-rootfolder", "/a", "-rootfolder", "/b"}, "/b/"},
      {"as the last argument it does nothing", {"--headless", "-rootfolder"}, "/default/"},
      {"relative made absolute", {"-rootfolder", "studio/a"}, cwd + "/studio/a/"},
      {"the value is looked at as an option too", {"-rootfolder", "-rootfolder", "/c"}, "/c/"},
      {"case matters", {"-RootFolder", "/d"}, "/default/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRootFolder(c.Arguments, "/default/"), c.Expected) << c.Name;
  // An empty value is an error and does not fall back to the default.
  EXPECT_THROW(ParseRootFolder({"-rootfolder", ""}, "/default/"), std::exception);
}

TEST(StartupTest, NewRootFolderIsTheUsersAloneAndAnExistingOneKeepsItsMode) {
  test::TTempDir dir;
  std::string fresh = dir.File("new/root") + "/";
  CreateRootFolders(fresh);
  for (const std::string& folder : {fresh, fresh + "Log"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  std::string existing = dir.File("shared") + "/";
  // The umask affects the mode given here, so chmod sets it explicitly afterwards.
  std::filesystem::create_directories(existing);
  ::chmod(existing.c_str(), 0750);
  CreateRootFolders(existing);
  struct stat info {};
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_TRUE(std::filesystem::is_directory(existing + "Log"));
}
