#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "Classes/PersistentStorage.h"
#include "Classes/TCPSocket.h"
#include "Process.h"
#include "TestSupport.h"

namespace quintor {
namespace {

int Get(int iPort, const std::string& iPath, std::string& oBody) {
  return test::HttpExchange(iPort, "GET " + iPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", oBody);
}

int Post(int iPort, const std::string& iPath, const std::string& iForm, std::string& oBody) {
  return test::HttpExchange(iPort,
                            "POST " + iPath +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(iForm.size()) + "\r\n\r\n" + iForm,
                            oBody);
}

// The demo exactly as the quick start runs it (its fixed ports included).
TEST(DemoTest, QuickStartRunsTheDemoAndServesItsParameters) {
  test::TTempDir dir;
  std::string root = dir.File("root");
  test::TProcess run(test::SourcePath("scripts/run"), {root}, {"XDG_RUNTIME_DIR=" + dir.Path().string()},
                     dir.File("run.txt"));
  std::string body;
  ASSERT_TRUE(
      test::WaitFor([&] { return Get(17011, "/parameters/desk/logic/1", body) != 0; }, std::chrono::seconds(120)))
      << test::ReadFileBytes(dir.File("run.txt"));
  EXPECT_EQ(Post(17011, "/update", "parameter=studio/logic/10&value=true", body), 200);
  EXPECT_EQ(Post(17011, "/update", "parameter=studio/logic/1&value=true", body), 200);
  // Mic open while on air: the rule lights the desk's red light.
  EXPECT_TRUE(test::WaitFor([&] { return Get(17011, "/parameters/desk/logic/1", body) == 200 && body == "true"; }))
      << body;
  EXPECT_EQ(Get(17011, "/index.html", body), 200);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(std::chrono::seconds(20)), 0);
  EXPECT_NE(test::ReadFileBytes(dir.File("run.txt")).find("Converter: studio/logic/21 (true) -> desk/logic/1 (true)"),
            std::string::npos);
}

// The live page in a real browser, on the demo configuration moved to free ports: it lists
// every parameter with its value when it opens, and shows a change it set itself.
TEST(DemoTest, LivePageShowsAChangeItSetItself) {
  test::TTempDir dir;
  std::string root = dir.File("root") + "/";
  std::filesystem::create_directories(root);
  std::filesystem::copy(test::SourcePath("examples/demo/www"), root + "www");
  auto config = LoadPersistentFromFile(test::SourcePath("examples/demo/config.json"))->AsObject();
  int restPort = test::FreeTcpPort();
  IPersistentArray connections = config->FindArrayOrEmpty("Connections");
  for (const auto& item : *connections) {
    auto connection = item->AsObject();
    std::string type = connection->FindString("Type", "");
    if (type == "VirtualCore") connection->SetNumber("ECPServerPort", test::FreeTcpPort());
    if (type == "EmberPlusProvider") connection->SetNumber("Port", test::FreeTcpPort());
    if (type == "RESTAPI") connection->SetNumber("Port", restPort).SetString("DocumentRoot", root + "www");
  }
  config->Save(root + "config.json");
  test::TProcess gateway(test::BinaryPath("quintor"), {"--headless", "-rootfolder", root},
                         {"XDG_RUNTIME_DIR=" + dir.Path().string()}, dir.File("gateway.txt"));
  std::string body;
  ASSERT_TRUE(test::WaitFor([&] { return Get(restPort, "/index.html", body) == 200; }));
  // Set before the page opens: the page must show it from the listing, not from a push.
  EXPECT_EQ(Post(restPort, "/update", "parameter=studio/logic/3&value=true", body), 200);
  ASSERT_TRUE(
      test::WaitFor([&] { return Get(restPort, "/parameters/studio/logic/3", body) == 200 && body == "true"; }));

  test::TProcess browser("/usr/bin/env",
                         {"node", test::SourcePath("tests/peers/demo-page.js"),
                          "http://127.0.0.1:" + std::to_string(restPort) + "/index.html"},
                         {}, dir.File("browser.txt"));
  EXPECT_EQ(browser.Wait(std::chrono::seconds(90)), 0) << test::ReadFileBytes(dir.File("browser.txt"));
  EXPECT_TRUE(Get(restPort, "/parameters/studio/logic/1", body) == 200 && body == "true") << body;
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace quintor
