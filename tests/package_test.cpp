// The Debian package as make deb builds it (twice, in two folders): lintian finds nothing to say,
// the two .deb files are the same bytes, the package holds what an operator expects and its
// program runs an iteration against the test sshd, and its changelog agrees with CHANGELOG.md.
// Installing, upgrading and purging it is make package-test's, in a chroot of its own.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/test_sshd.h"

namespace wlctrace {
namespace {

constexpr const char* kAddr = "127.0.0.74";

std::string builtDeb(const std::string& out) {
  const std::string name = testing::capture("cd " + out + " && ls wlctrace_*_amd64.deb");
  return out + "/" + name.substr(0, name.find('\n'));
}

// One test, as each build takes minutes on a small machine: the package built, checked by
// lintian, built again in another folder to the same bytes, its contents, and its program at work.
TEST(DebianPackage, BuiltCheckedAndTheSameFromAnotherFolder) {
  const testing::ScratchDir dir("wlctrace-deb");
  const std::string out = dir.path() + "/one";
  ASSERT_EQ(testing::run(WLCTRACE_SOURCE_DIR "/scripts/deb-build.sh " + out + " > " + dir.path() +
                         "/build.log 2>&1"),
            0)
      << testing::readFile(dir.path() + "/build.log");
  const std::string deb = builtDeb(out);
  {
    SCOPED_TRACE("lintian finds no error and no warning");
    const std::string changes = testing::capture("ls " + out + "/*.changes");
    EXPECT_EQ(testing::capture("lintian " + changes.substr(0, changes.find('\n')) +
                               " 2>&1 | grep -v '^running with root privileges'; true"),
              "");
  }
  {
    SCOPED_TRACE("the same bytes from another folder");
    const std::string two = dir.path() + "/another/folder";
    ASSERT_EQ(testing::run(WLCTRACE_SOURCE_DIR "/scripts/deb-build.sh " + two + " > " + dir.path() +
                           "/build2.log 2>&1"),
              0)
        << testing::readFile(dir.path() + "/build2.log");
    EXPECT_EQ(testing::capture("cd " + out + " && sha256sum *.deb"),
              testing::capture("cd " + two + " && sha256sum *.deb"));
  }
  SCOPED_TRACE("what it holds");
  const std::string listing = testing::capture("dpkg-deb -c " + deb);
  for (const char* path :
       {"./usr/bin/wlctrace", "./usr/share/man/man1/wlctrace.1.gz",
        "./lib/systemd/system/wlctrace@.service", "./usr/share/doc/wlctrace/copyright",
        "./usr/share/doc/wlctrace/examples/fleet.conf",
        "./usr/share/doc/wlctrace/examples/targets.example",
        "./usr/share/doc/wlctrace/examples/wlctrace-alerts.yml",
        "./usr/share/doc/wlctrace/examples/wlctrace.conf.example", "./etc/wlctrace/"}) {
    EXPECT_NE(listing.find(std::string(path) + "\n"), std::string::npos) << path << "\n" << listing;
  }
  EXPECT_EQ(listing.find("libssh.so"), std::string::npos) << "libssh is linked in";
  const testing::ScratchDir root("wlctrace-deb-root");
  ASSERT_EQ(testing::run("dpkg-deb -x " + deb + " " + root.path()), 0);
  const std::string unit = testing::readFile(root.path() + "/lib/systemd/system/wlctrace@.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/wlctrace --known-hosts"), std::string::npos) << unit;
  // The copyright file names the program's licence and libssh's (its files under libssh/).
  const std::string copyright =
      testing::readFile(root.path() + "/usr/share/doc/wlctrace/copyright");
  for (const char* field :
       {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        "\nFiles: *\n", "\nFiles: libssh/*\n", "\nLicense: LGPL-2.1+~OpenSSL\n",
        "\nFiles: libssh/src/external/bcrypt_pbkdf.c\n"}) {
    EXPECT_NE(copyright.find(field), std::string::npos) << field;
  }
  // The packaged program, unpacked (never installed here), saves a trace.
  testing::TestSshd sshd(kAddr);
  const testing::ScratchDir cwd("wlctrace-deb-run");
  testing::writeFile(cwd.path() + "/pw", std::string(testing::kPassword) + "\n");
  testing::run("chmod 600 " + cwd.path() + "/pw");
  const pid_t pid = testing::startProgram(
      cwd.path(), {root.path() + "/usr/bin/wlctrace", "--known-hosts", sshd.knownHosts(), "--wlc",
                   kAddr, "--user", testing::kUser, "--password-file", "pw", "--mac", "m", "--file",
                   "t.txt", "--monitor-time", "-15", "--iterations", "1"});
  EXPECT_EQ(testing::waitProgram(pid, 60), 0) << testing::readFile(cwd.path() + "/out");
  EXPECT_EQ(testing::readFile(cwd.path() + "/t.txt"), "trace of t.txt\n");
}

// Every release of CHANGELOG.md is an entry of debian/changelog (revision 1 or later) on the same
// day, and the newest entry is the program's version.
TEST(Changelogs, AgreeVersionByVersion) {
  std::map<std::string, std::string> ours, debian;
  const std::string notes = testing::readFile(WLCTRACE_SOURCE_DIR "/CHANGELOG.md");
  const std::regex release(R"(\n## \[([0-9.]+)\] - ([0-9]{4}-[0-9]{2}-[0-9]{2})\n)");
  for (std::sregex_iterator it(notes.begin(), notes.end(), release), end; it != end; ++it) {
    ours[(*it)[1]] = (*it)[2];
  }
  std::istringstream entries(
      testing::capture("cd " WLCTRACE_SOURCE_DIR " && dpkg-parsechangelog --all --format rfc822 | "
                       "sed -n 's/^\\(Version\\|Timestamp\\): //p' | paste - - | "
                       "while read v t; do echo \"${v%-*} $(date -u -d @$t +%F)\"; done"));
  std::string newest;
  for (std::string version, day; entries >> version >> day;) {
    if (newest.empty()) newest = version;
    debian[version] = day;
  }
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(debian, ours);
  EXPECT_EQ(newest, WLCTRACE_VERSION);
}

}  // namespace
}  // namespace wlctrace
