// The Windows installer (build-windows/wlctrace-<version>-x64.msi) under Wine, in a Wine prefix of
// its own: msiexec installs it per machine, the program runs through the system PATH and saves a
// trace against the test sshd from the installed folder, an installer of the same files at a
// lower version is replaced by it, and msiexec /x leaves neither the files nor the PATH entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_sshd.h"

namespace wlctrace {
namespace {

constexpr const char* kAddr = "127.0.0.76";
const std::string kWindows = WLCTRACE_WINDOWS_DIR;
const std::string kVersion = WLCTRACE_VERSION;

class Installer : public ::testing::Test {
 protected:
  Installer() {
    setenv("WINEPREFIX", (prefix_.path() + "/prefix").c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
  }
  ~Installer() override {
    testing::run("wineserver -k >/dev/null 2>&1");  // this prefix's server, which the test started
  }
  // What `wine ARGS` prints, without CRs, in a new Wine session (`args`: shell words): a session
  // takes the system environment as it is when it starts.
  std::string inNewSession(const std::string& args) {
    testing::run("wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1");
    return testing::capture("cd " + prefix_.path() + " && wine " + args +
                            " 2>/dev/null | tr -d '\\r'");
  }
  std::string systemPath() {
    return inNewSession(
        "reg query 'HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment' "
        "/v PATH");
  }
  std::string installed() {
    return inNewSession(
        "reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall' /s /v "
        "DisplayName");
  }
  std::string folder() const { return prefix_.path() + "/prefix/drive_c/Program Files/wlctrace"; }
  const std::string& dir() const { return prefix_.path(); }

  testing::ScratchDir prefix_{"wlctrace-wine-msi"};
};

TEST_F(Installer, InstallsRunsUpgradesAndRemoves) {
  const std::string msi = kWindows + "/wlctrace-" + kVersion + "-x64.msi";
  ASSERT_EQ(access(msi.c_str(), R_OK), 0) << msi << " missing: make windows";
  const std::string stage = kWindows + "/bundle/wlctrace-" + kVersion + "-windows-x64";
  testing::run("cp " + msi + " " + dir() + "/new.msi");
  const auto msiexec = [&](const std::string& what) {
    return testing::run("cd " + dir() + " && wine msiexec " + what + " /qn >/dev/null 2>&1");
  };

  // Installed per machine: the bundle's files, the folder in the system PATH.
  ASSERT_EQ(msiexec("/i new.msi"), 0);
  for (const char* f : {"wlctrace.exe", "README.txt", "wlctrace.txt", "THIRD-PARTY-NOTICES.txt",
                        "BUILD-INFO.txt", "README.md", "run.cmd", "wlctrace-task.xml"}) {
    EXPECT_EQ(testing::run("cmp -s '" + folder() + "/" + f + "' '" + stage + "/" + f + "'"), 0)
        << f;
  }
  EXPECT_NE(systemPath().find(";C:\\Program Files\\wlctrace\\"), std::string::npos) << systemPath();
  // Through PATH, in a new session; one iteration against the test sshd.
  const std::string version = inNewSession("cmd /c wlctrace --version");
  EXPECT_EQ(version.rfind("wlctrace " + kVersion + " (libssh ", 0), 0u) << version;
  {
    testing::TestSshd sshd(kAddr);
    testing::writeFile(dir() + "/pw", std::string(testing::kPassword) + "\n");
    testing::run("cp " + sshd.knownHosts() + " " + dir() + "/known_hosts");
    const std::string said =
        inNewSession("cmd /c 'wlctrace --known-hosts known_hosts --wlc " + std::string(kAddr) +
                     " --user " + testing::kUser +
                     " --password-file pw --mac m --file t.txt --monitor-time -15 --iterations 1 "
                     "&& echo status 0'");
    EXPECT_NE(said.find("status 0"), std::string::npos) << said;
    EXPECT_EQ(testing::readFile(dir() + "/t.txt"), "trace of t.txt\n");
  }
  // Removed: nothing of it left but what the user made.
  ASSERT_EQ(msiexec("/x new.msi"), 0);
  EXPECT_NE(access(folder().c_str(), F_OK), 0) << "the installed folder is gone";
  EXPECT_EQ(systemPath().find("wlctrace"), std::string::npos) << systemPath();
  EXPECT_EQ(installed().find("wlctrace"), std::string::npos) << installed();
  EXPECT_EQ(testing::readFile(dir() + "/t.txt"), "trace of t.txt\n");

  // An installer of a lower version (the same files, its README.txt told apart) is replaced by
  // this one: the newer files, one product, which then removes cleanly.
  ASSERT_EQ(testing::run("cp -r '" + stage + "' " + dir() + "/lower && echo older > " + dir() +
                         "/lower/README.txt && SOURCE_DATE_EPOCH=1 " WLCTRACE_SOURCE_DIR
                         "/scripts/windows-msi.sh 0.9.0 " +
                         dir() + "/lower " + dir() + "/lower.msi >/dev/null"),
            0);
  ASSERT_EQ(msiexec("/i lower.msi"), 0);
  EXPECT_EQ(testing::readFile(folder() + "/README.txt"), "older\n");
  EXPECT_NE(installed().find("wlctrace 0.9.0"), std::string::npos) << installed();
  ASSERT_EQ(msiexec("/i new.msi"), 0);
  EXPECT_EQ(testing::run("cmp -s '" + folder() + "/README.txt' '" + stage + "/README.txt'"), 0);
  const std::string products = installed();
  EXPECT_NE(products.find("wlctrace " + kVersion), std::string::npos) << products;
  EXPECT_EQ(products.find("wlctrace 0.9.0"), std::string::npos) << products;
  ASSERT_EQ(msiexec("/x new.msi"), 0);
  EXPECT_NE(access(folder().c_str(), F_OK), 0);
  EXPECT_EQ(systemPath().find("wlctrace"), std::string::npos) << systemPath();
}

}  // namespace
}  // namespace wlctrace
