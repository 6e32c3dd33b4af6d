// The Windows release that `make windows` (and `make test`) built in build-windows/: the link map's
// table of notices, a second build from a second clone giving the same bytes, and a rebuild from
// the source archive with a changed libssh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using testing::capture;
using testing::readFile;
using testing::run;
using testing::ScratchDir;

const std::string kSource = WLCTRACE_SOURCE_DIR;
const std::string kOut = kSource + "/build-windows";
const std::string kVersion = WLCTRACE_VERSION;

std::string sha256(const std::string& path) {
  return capture("sha256sum < '" + path + "' | cut -d' ' -f1");
}

// Each test needs the Windows build (make windows; make test builds it first): a tree built
// without it (make sanitize) skips them.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("test -s '" + kOut + "/wlctrace.map' && test -s '" + kOut + "/wlctrace-" + kVersion +
            "-source.tar.gz'") != 0) {
      GTEST_SKIP() << "no Windows build in " << kOut << ": make windows";
    }
  }
};

// Every archive member and object in the link is mapped; a table without a libssh member's line,
// or without a whole archive's, fails and names what it lacks.
TEST_F(Release, EveryMemberOfTheLinkIsMappedToASectionOfTheNotices) {
  const std::string map = kOut + "/wlctrace.map";
  const std::string table = kSource + "/scripts/link-notices.txt";
  const std::string check = kSource + "/scripts/link-notices.sh '" + map + "' ";
  ASSERT_EQ(run(check + "'" + table + "' >/dev/null"), 0);
  const std::string linked = capture(check + "'" + table + "'");
  for (const char* line :
       {"libssh.a(bcrypt_pbkdf.c.obj) libssh/ISC\n", "libssh.a(match.c.obj) libssh/BSD-2-clause\n",
        "libssh.a(blowfish.c.obj) libssh/BSD-3-clause\n",
        "libssh.a(auth.c.obj) libssh/LGPL-2.1+~OpenSSL\n", "crt2.o mingw-w64\n",
        "main.cpp.obj wlctrace\n"}) {
    EXPECT_NE(linked.find(line), std::string::npos) << line;
  }
  EXPECT_NE(linked.find("libcrypto.a(libcrypto-lib-sha256.obj) openssl\n"), std::string::npos);
  EXPECT_NE(linked.find("libz.a(deflate.o) zlib\n"), std::string::npos);

  ScratchDir dir("wlctrace-notices");
  struct Case {
    const char* removed;  // the table's line that goes
    const char* named;    // what the check must name
  };
  for (const Case& c : {Case{"libssh.a(bcrypt_pbkdf.c.obj)", "libssh.a(bcrypt_pbkdf.c.obj)"},
                        Case{"libmsvcrt.a ", "libmsvcrt.a("}, Case{"crtend.o ", "crtend.o"}}) {
    const std::string cut = dir.path() + "/table";
    ASSERT_EQ(run("grep -vF '" + std::string(c.removed) + "' '" + table + "' > " + cut), 0);
    const std::string err = capture(check + cut + " 2>&1 >/dev/null; echo status=$?");
    EXPECT_NE(err.find(std::string("\n  ") + c.named), std::string::npos) << c.removed << err;
    EXPECT_NE(err.find("status=1"), std::string::npos) << c.removed << err;
  }
}

// A second clone at another path, built some seconds later with an empty library cache of its
// own, gives the same executable, zip and source archive, byte for byte.
TEST_F(Release, SecondCloneAtAnotherPathBuildsTheSameBytes) {
  if (run("cd " + kSource + " && test -e .git") != 0) GTEST_SKIP() << "not a git clone";
  if (!capture("cd " + kSource +
               " && git -c safe.directory='*' status --porcelain "
               "--untracked-files=no")
           .empty()) {
    GTEST_SKIP() << "changes not committed: the second clone builds the commit";
  }
  ScratchDir dir("wlctrace-second-build");
  const std::string log = dir.path() + "/log";
  const int status =
      run("cd " + kSource + " && unset SOURCE_DATE_EPOCH; scripts/windows-reproduce.sh " +
          "--offline " + dir.path() + "/b > " + log + " 2>&1");
  const std::string clone = dir.path() + "/b/second-clone-of-wlctrace/build-windows";
  for (const std::string& f :
       {std::string("wlctrace.exe"), "wlctrace-" + kVersion + "-windows-x64.zip",
        "wlctrace-" + kVersion + "-source.tar.gz", "wlctrace-" + kVersion + "-x64.msi"}) {
    const std::string first = sha256(kOut + "/" + f), second = sha256(clone + "/" + f);
    std::cout << f << "\n  " << first << "  " << kOut << "\n  " << second << "  " << clone << "\n";
    EXPECT_EQ(first, second) << f;
    EXPECT_EQ(first.size(), 65u) << f;  // 64 hex digits and the line end: the file was there
  }
  EXPECT_EQ(status, 0) << readFile(log);
  // The clone's path appears nowhere in what it built.
  EXPECT_NE(run("grep -qF '" + dir.path() + "' " + clone + "/wlctrace.exe"), 0);
}

// From the source archive alone (no .git): libssh's source package unpacked, its CMake project
// version changed, and WLCTRACE_LIBSSH_SOURCE given: the executable reports that libssh, and the
// notices name it.
TEST_F(Release, ChangedLibsshFromTheSourceArchiveIsLinkedIn) {
  ScratchDir dir("wlctrace-relink");
  const std::string top = dir.path() + "/wlctrace-" + kVersion + "-source";
  const std::string tree = top + "/wlctrace-" + kVersion;
  ASSERT_EQ(run("tar -xzf " + kOut + "/wlctrace-" + kVersion + "-source.tar.gz -C " + dir.path()),
            0);
  ASSERT_EQ(run("test ! -e " + tree + "/.git && test -s " + tree + "/SOURCE_DATE_EPOCH"), 0);
  ASSERT_EQ(
      run("cd " + top + " && dpkg-source -x libssh/libssh_*.dsc libssh-changed >/dev/null 2>&1"),
      0);
  ASSERT_EQ(run("sed -i 's/^project(libssh VERSION [0-9.]*/project(libssh VERSION 0.11.99/' " +
                top + "/libssh-changed/CMakeLists.txt && grep -q 'VERSION 0.11.99' " + top +
                "/libssh-changed/CMakeLists.txt"),
            0);
  const std::string log = dir.path() + "/log";
  const int status =
      run("cd " + tree + " && unset SOURCE_DATE_EPOCH; WLCTRACE_LIBSSH_SOURCE=" + top +
          "/libssh-changed scripts/windows-build.sh > " + log + " 2>&1");
  ASSERT_EQ(status, 0) << readFile(log);

  std::string line = capture("WINEPREFIX=/tmp/wlctrace-wine-prefix WINEDEBUG=-all wine " + tree +
                             "/build-windows/wlctrace.exe --version 2>/dev/null");
  std::erase(line, '\r');
  std::cout << line;
  EXPECT_EQ(line.rfind("wlctrace " + kVersion + " (libssh 0.11.99, OpenSSL ", 0), 0u) << line;
  const std::string notices = readFile(tree + "/build-windows/bundle/wlctrace-" + kVersion +
                                       "-windows-x64/THIRD-PARTY-NOTICES.txt");
  EXPECT_NE(notices.find("1. libssh 0.11.99, changed: "), std::string::npos);
  // The rebuilt source archive carries the changed libssh tree, not the package; zlib's package
  // as before.
  const std::string listing =
      capture("tar -tzf " + tree + "/build-windows/wlctrace-" + kVersion + "-source.tar.gz");
  EXPECT_NE(listing.find("/libssh/CMakeLists.txt\n"), std::string::npos);
  EXPECT_EQ(listing.find("/libssh/libssh_0."), std::string::npos);
  EXPECT_NE(listing.find("/zlib/zlib_1.2.13.dfsg-1.dsc\n"), std::string::npos) << listing;
}

}  // namespace
}  // namespace wlctrace
