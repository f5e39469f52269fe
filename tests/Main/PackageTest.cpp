#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Version.h"

namespace quintor {
namespace {

// Runs a shell command; its standard output and error, and its exit code.
std::string RunCommand(const std::string& iCommand, int& oCode) {
  FILE* pipe = ::popen((iCommand + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  oCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string Quoted(const std::string& iText) { return "'" + iText + "'"; }

// The Debian packages built from this build tree with CPack, looked at with dpkg-deb and
// unpacked into a throwaway folder; nothing is installed on the machine. The headless package
// (quintor) holds the program without the desktop and everything that exists once; the desktop
// package (quintor-desktop), built where the desktop is, holds the program with its window.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sDir = new test::TTempDir();
    int code = -1;
    sBuildOutput = RunCommand(
        "cpack -G DEB --config " + Quoted(test::BinaryPath("CPackConfig.cmake")) + " -B " + Quoted(sDir->File("out")),
        code);
    for (const auto& entry : std::filesystem::directory_iterator(sDir->File("out"))) {
      if (entry.path().extension() != ".deb") continue;
      (entry.path().filename().string().starts_with("quintor-desktop_") ? sDesktopPackage : sPackage) =
          entry.path().string();
    }
  }
  static void TearDownTestSuite() {
    delete sDir;
    sDir = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(sPackage.empty()) << sBuildOutput; }
  static bool HasDesktop() { return std::filesystem::exists(test::BinaryPath("headless/quintor")); }

  static std::string Field(const std::string& iName, const std::string& iPackage = sPackage) {
    int code = -1;
    std::string value = RunCommand("dpkg-deb -f " + Quoted(iPackage) + " " + iName, code);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  static std::string Listing(const std::string& iPackage) {
    int code = -1;
    std::string listing = RunCommand("dpkg-deb -c " + Quoted(iPackage), code);
    EXPECT_EQ(code, 0) << listing;
    // Only the files' paths: "./usr/bin/quintor" and so on, one a line.
    std::string paths;
    size_t from = 0;
    for (size_t end; (end = listing.find('\n', from)) != std::string::npos; from = end + 1) {
      std::string line = listing.substr(from, end - from);
      size_t path = line.find(" ./");
      if (path != std::string::npos && line.back() != '/') paths += line.substr(path + 1) + "\n";
    }
    return paths;
  }

  static inline test::TTempDir* sDir = nullptr;
  static inline std::string sPackage;
  static inline std::string sDesktopPackage;
  static inline std::string sBuildOutput;
};

TEST_F(PackageTest, NameAndControlFields) {
  std::string version = std::string(QuintorVersionString);
  EXPECT_EQ(std::filesystem::path(sPackage).filename().string(), "quintor_" + Field("Version") + "_amd64.deb");
  EXPECT_EQ(Field("Package"), "quintor");
  EXPECT_EQ(Field("Architecture"), "amd64");
  EXPECT_EQ(Field("Version"), version);
  // Found by dpkg-shlibdeps from the libraries the program links, with versions.
  std::string depends = Field("Depends");
  for (const char* library : {"libc6 (>=", "libstdc++6 (>=", "libmosquitto1", "liblua5.3-0", "libsystemd0",
                              "libpcre2-8-0", "libsodium23", "adduser", "libhidapi-hidraw0", "libusb-1.0-0", "libssl3"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  // A rack needs no desktop libraries.
  EXPECT_EQ(depends.find("libqt"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("libx11"), std::string::npos) << depends;
}

TEST_F(PackageTest, TheDesktopPackageHoldsOnlyTheDesktopProgram) {
  if (!HasDesktop()) GTEST_SKIP() << "built without the desktop";
  ASSERT_FALSE(sDesktopPackage.empty()) << sBuildOutput;
  EXPECT_EQ(std::filesystem::path(sDesktopPackage).filename().string(),
            "quintor-desktop_" + std::string(QuintorVersionString) + "_amd64.deb");
  EXPECT_EQ(Field("Package", sDesktopPackage), "quintor-desktop");
  std::string depends = Field("Depends", sDesktopPackage);
  // The unit, the rules and the page come from the headless package of the same version.
  EXPECT_NE(depends.find(std::string("quintor (= ") + QuintorVersionString + ")"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libqt6widgets6"), std::string::npos) << depends;
  EXPECT_EQ(Listing(sDesktopPackage), "./usr/bin/quintor-desktop\n");
  // No maintainer scripts: the headless package's make the service user.
  int code = -1;
  std::string control = sDir->File("desktop-control");
  RunCommand("dpkg-deb -e " + Quoted(sDesktopPackage) + " " + Quoted(control), code);
  ASSERT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(control + "/postinst"));

  std::string root = sDir->File("desktop-root");
  std::string output = RunCommand("dpkg -x " + Quoted(sDesktopPackage) + " " + Quoted(root), code);
  ASSERT_EQ(code, 0) << output;
  EXPECT_EQ(RunCommand(Quoted(root + "/usr/bin/quintor-desktop") + " --version", code),
            std::string("Quintor ") + QuintorVersionString + "\n");
  EXPECT_NE(RunCommand("ldd " + Quoted(root + "/usr/bin/quintor-desktop"), code).find("libQt6Widgets"),
            std::string::npos);
}

TEST_F(PackageTest, FilesUnitAndMaintainerScripts) {
  int code = -1;
  std::string listing = Listing(sPackage);
  std::vector<std::string> expected = {
      "./usr/bin/quintor", "./usr/lib/systemd/system/quintor.service",
      "./usr/share/doc/quintor/examples/demo/config.json", "./usr/share/doc/quintor/examples/demo/www/index.html",
      "./usr/share/doc/quintor/README.md",
      // The web administration's page, served from there.
      "./usr/share/quintor/webadmin/index.html", "./usr/share/quintor/webadmin/app.js"};
  // Every rules file of the device families, whatever its name or folder.
  bool rules = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::SourcePath("packaging")))
    if (entry.path().extension() == ".rules") {
      expected.push_back("./usr/lib/udev/rules.d/" + entry.path().filename().string());
      rules = true;
    }
  EXPECT_TRUE(rules);
  for (const auto& path : expected) EXPECT_NE(listing.find(path + "\n"), std::string::npos) << path << "\n" << listing;
  EXPECT_EQ(listing.find("quintor-desktop"), std::string::npos) << listing;

  std::string control = sDir->File("control");
  RunCommand("dpkg-deb -e " + Quoted(sPackage) + " " + Quoted(control), code);
  ASSERT_EQ(code, 0);
  std::string postinst = test::ReadFileBytes(control + "/postinst");
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos) << postinst;
  EXPECT_NE(std::filesystem::status(control + "/postinst").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

TEST_F(PackageTest, UnpackedProgramRunsAndTheUnitStartsIt) {
  std::string root = sDir->File("root");
  int code = -1;
  std::string output = RunCommand("dpkg -x " + Quoted(sPackage) + " " + Quoted(root), code);
  ASSERT_EQ(code, 0) << output;
  // The unpacked program is the one that was built.
  EXPECT_EQ(RunCommand(Quoted(root + "/usr/bin/quintor") + " --version", code),
            std::string("Quintor ") + QuintorVersionString + "\n");
  EXPECT_EQ(code, 0);
  // Built without the desktop: no Qt library is loaded, so none needs to be installed.
  std::string libraries = RunCommand("ldd " + Quoted(root + "/usr/bin/quintor"), code);
  EXPECT_EQ(code, 0) << libraries;
  EXPECT_NE(libraries.find("libsodium"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libQt6"), std::string::npos) << libraries;

  std::string unit = test::ReadFileBytes(root + "/usr/lib/systemd/system/quintor.service");
  for (const char* line :
       {"Type=notify\n", "ExecStart=/usr/bin/quintor --headless -rootfolder /var/lib/quintor\n", "User=quintor\n",
        "StateDirectory=quintor\n", "Restart=on-failure\n", "WatchdogSec=", "NoNewPrivileges=yes\n",
        "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n", "DeviceAllow=char-hidraw rw\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;

  int which = -1;
  RunCommand("command -v systemd-analyze", which);
  if (which != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // Checked with ExecStart pointing at the unpacked program: verify wants it to exist. Unknown
  // keys and bad values are reported as "quintor.service:<line>: ...".
  std::string copy = sDir->File("quintor.service");
  std::string checked = unit;
  checked.replace(checked.find("ExecStart=/usr/bin/quintor"), 26, "ExecStart=" + root + "/usr/bin/quintor");
  test::WriteFileBytes(copy, checked);
  output = RunCommand("SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no " + Quoted(copy), code);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output.find("quintor.service:"), std::string::npos) << output;
}

}  // namespace
}  // namespace quintor
