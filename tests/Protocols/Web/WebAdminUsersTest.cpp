/*
 * Runs the user and token store against a real file in a temporary directory, so that contents,
 * permissions and hashes can be checked on disk as well as through the store's own answers. The
 * stores a test creates share one root, which lets tests play two programs, or several threads,
 * working on the same file. Refusals show in two ways: a failed check returns an empty optional,
 * while a change that is not accepted throws and must leave the file's bytes alone.
 */
#include "Protocols/Web/WebAdminUsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace quintor {
namespace {

class WebAdminUsersTest : public ::testing::Test {
 protected:
  test::TTempDir fDir;
  std::string Root() const { return fDir.Path().string() + "/"; }
  // Each call gives a separate object over the same directory, so nothing but the file connects
  // two stores. The minimum hash cost keeps tests that add many users quick.
  TWebAdminUserStore NewStore() { return TWebAdminUserStore(Root(), TPasswordHashCost::Minimum()); }
};

TEST_F(WebAdminUsersTest, PasswordsAreCheckedAgainstArgon2idHashesInAPrivateFile) {
  auto store = NewStore();
  EXPECT_FALSE(store.HasUsers());
  store.AddUser("anna", warAdmin, "correct horse 12.5");
  store.AddUser("ben", warOperator, "battery staple -6.5");

  EXPECT_EQ(store.CheckPassword("anna", "correct horse 12.5"), warAdmin);
  EXPECT_EQ(store.CheckPassword("ben", "battery staple -6.5"), warOperator);
  EXPECT_EQ(store.CheckPassword("anna", "battery staple -6.5"), std::nullopt);  // another user's
  // One trailing space is enough to fail: the password is compared whole, not trimmed.
  EXPECT_EQ(store.CheckPassword("anna", "correct horse 12.5 "), std::nullopt);
  EXPECT_EQ(store.CheckPassword("Anna", "correct horse 12.5"), std::nullopt);  // names are exact
  EXPECT_EQ(store.CheckPassword("nobody", "correct horse 12.5"), std::nullopt);
  // An overlong password gets the same empty answer as a wrong one, not an exception.
  EXPECT_EQ(store.CheckPassword("anna", std::string(5000, 'x')), std::nullopt);

  std::string text = test::ReadFileBytes(store.GetPath());
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_NE(text.find("$argon2id$"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(store.GetPath().c_str(), &info), 0);
  // st_mode also holds the file type; the mask leaves the nine permission bits, which must be read
  // and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(store.GetPath() + ".tmp"));
}

TEST_F(WebAdminUsersTest, AFileWithWiderPermissionsIsReplacedByAPrivateOne) {
  // The content is a valid empty store, so the later AddUser loads it normally and the permissions
  // are all that differs. The mode is set with chmod because, unlike the mode given at creation,
  // it is not narrowed by the umask.
  test::WriteFileBytes(Root() + TWebAdminUserStore::FileName, R"({"users":[],"tokens":[]})");
  ::chmod((Root() + TWebAdminUserStore::FileName).c_str(), 0644);
  auto store = NewStore();
  store.AddUser("anna", warAdmin, "correct horse 12.5");
  struct stat info {};
  ASSERT_EQ(::stat(store.GetPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(WebAdminUsersTest, RefusedChangesLeaveTheFileAsItWas) {
  auto store = NewStore();
  store.AddUser("anna", warAdmin, "correct horse 12.5");
  const std::string before = test::ReadFileBytes(store.GetPath());
  struct TCase {
    const char* What;
    std::function<void()> Change;
  };
  // Apart from the short password (nine characters), the additions use an acceptable password, so
  // the name alone causes the refusal. The demotion and removal of anna fail because she is the
  // one admin in the file.
  const std::vector<TCase> cases = {
      {"empty name", [&] { store.AddUser("", warViewer, "long enough 0.1"); }},
      {"name with a slash", [&] { store.AddUser("a/b", warViewer, "long enough 0.1"); }},
      {"name with a space", [&] { store.AddUser("a b", warViewer, "long enough 0.1"); }},
      {"name too long", [&] { store.AddUser(std::string(65, 'a'), warViewer, "long enough 0.1"); }},
      {"short password", [&] { store.AddUser("carl", warViewer, "123456789"); }},
      {"existing name", [&] { store.AddUser("anna", warViewer, "long enough 0.1"); }},
      {"last admin demoted", [&] { store.SetRole("anna", warOperator); }},
      {"last admin removed", [&] { store.RemoveUser("anna"); }},
      {"unknown user's role", [&] { store.SetRole("nobody", warViewer); }},
      {"unknown user removed", [&] { store.RemoveUser("nobody"); }},
      {"unknown token", [&] { store.RevokeToken("0011223344556677"); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.Change(), EWebAdminUsers) << c.What;
    // Compared after each case, so a change that threw only after writing would be pinned to its
    // name.
    EXPECT_EQ(test::ReadFileBytes(store.GetPath()), before) << c.What;
  }
  // The refused second "anna" came with another password and role; neither may have replaced the
  // first.
  EXPECT_EQ(store.CheckPassword("anna", "correct horse 12.5"), warAdmin);
}

TEST_F(WebAdminUsersTest, AnotherStoreSeesChangesAtOnce) {
  // The command line adds users while the service runs: each store reads what the other wrote.
  auto service = NewStore();
  auto commandLine = NewStore();
  EXPECT_FALSE(service.HasUsers());
  commandLine.AddUser("anna", warAdmin, "correct horse 12.5");
  EXPECT_EQ(service.CheckPassword("anna", "correct horse 12.5"), warAdmin);
  service.AddUser("ben", warViewer, "battery staple -6.5");
  commandLine.SetRole("ben", warOperator);
  // The service itself wrote ben as a viewer, so this passes only if it reads the file again
  // instead of trusting its own last write.
  EXPECT_EQ(service.FindUser("ben")->Role, warOperator);
  commandLine.RemoveUser("ben");
  EXPECT_FALSE(service.FindUser("ben").has_value());
  EXPECT_EQ(service.GetUsers().size(), 1u);
}

TEST_F(WebAdminUsersTest, ConcurrentAddsFromSeveralStoresAreAllKept) {
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      // A store per thread means that a lock inside one object could not keep the writers apart.
      // Two stores that read the same state and both wrote would lose a user, and the count would
      // fall below 4 * 5 = 20.
      auto store = NewStore();
      for (int i = 0; i < 5; ++i)
        store.AddUser("user" + std::to_string(t) + "-" + std::to_string(i), warViewer, "long enough 0.1");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(NewStore().GetUsers().size(), 20u);
}

TEST_F(WebAdminUsersTest, PasswordChangeTakesEffect) {
  auto store = NewStore();
  store.AddUser("anna", warAdmin, "correct horse 12.5");
  store.SetPassword("anna", "new password 99.25");
  EXPECT_EQ(store.CheckPassword("anna", "correct horse 12.5"), std::nullopt);
  EXPECT_EQ(store.CheckPassword("anna", "new password 99.25"), warAdmin);
  EXPECT_THROW(store.SetPassword("anna", "short"), EWebAdminUsers);
}

TEST_F(WebAdminUsersTest, TokensAreStoredAsHashesAndStopWorkingWhenRevoked) {
  auto store = NewStore();
  TWebAdminToken first, second;
  std::string text1 = store.CreateToken("fleet script", warOperator, "anna", first);
  std::string text2 = store.CreateToken("monitor", warViewer, "anna", second);
  EXPECT_NE(first.ID, second.ID);
  // Only the part from offset 21 on is looked for; the first 21 characters are left out of this
  // check.
  EXPECT_EQ(test::ReadFileBytes(store.GetPath()).find(text1.substr(21)), std::string::npos);

  auto checked = store.CheckToken(text1);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->Role, warOperator);
  EXPECT_EQ(checked->Label, "fleet script");
  EXPECT_EQ(store.CheckToken(text2)->Role, warViewer);

  std::string forged = text1;
  // The last character is changed to one that surely differs: '0' becomes '1', and anything else,
  // say 'a', becomes '0'.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // Besides the altered text, these are the start of one valid token joined to the end of another,
  // nothing at all, a bare prefix, one character too many, and a token with the header's scheme
  // word still in front.
  const std::vector<std::string> refused = {
      forged, text1.substr(0, 21) + text2.substr(21), "", "qwa_", text1 + "0", "Bearer " + text1};
  for (const auto& text : refused) EXPECT_FALSE(store.CheckToken(text).has_value()) << text;

  store.RevokeToken(first.ID);
  EXPECT_FALSE(store.CheckToken(text1).has_value());
  EXPECT_TRUE(store.CheckToken(text2).has_value());
  EXPECT_EQ(store.GetTokens().size(), 1u);
}

TEST_F(WebAdminUsersTest, AnUnreadableFileIsReportedNotTakenForEmpty) {
  // The JSON breaks off inside the array, as after an interrupted write.
  test::WriteFileBytes(Root() + TWebAdminUserStore::FileName, "{\"users\": [");
  auto store = NewStore();
  EXPECT_THROW(store.GetUsers(), EFileError);
  // The change has to fail before anything is written. Starting from an empty list would replace
  // the damaged file by one holding anna alone.
  EXPECT_THROW(store.AddUser("anna", warAdmin, "correct horse 12.5"), EFileError);
  EXPECT_EQ(test::ReadFileBytes(Root() + TWebAdminUserStore::FileName), "{\"users\": [");
}

TEST_F(WebAdminUsersTest, EntriesWithAnUnknownRoleGrantTheLeast) {
  auto store = NewStore();
  store.AddUser("anna", warAdmin, "correct horse 12.5");
  std::string text = test::ReadFileBytes(store.GetPath());
  // The 7 counts the five letters of admin and its two quotes.
  text.replace(text.find("\"admin\""), 7, "\"root\"");
  // The edited text goes to a second file that is then renamed over the first, so the store meets
  // a complete new file, as it would after an outside edit.
  test::WriteFileBytes(store.GetPath() + ".edit", text);
  std::filesystem::rename(store.GetPath() + ".edit", store.GetPath());
  // The hash was not touched, so the password still matches; only the role falls back to viewer.
  EXPECT_EQ(store.CheckPassword("anna", "correct horse 12.5"), warViewer);
}

}  // namespace
}  // namespace quintor
