// make package-test: the Debian package's life in a Debian 12 chroot of its own (debootstrap, from
// this machine's apt sources), never on the test machine: install of a lower version of itself,
// upgrade, systemd's verdict on the installed unit, an iteration against the test sshd as the
// wlctrace user, remove and purge. Afterwards the chroot holds what it held before, but for what
// Debian keeps by policy (the system user) and the traces' folder while it holds traces. Not
// part of make test: it needs a mirror and minutes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "support/test_sshd.h"

namespace wlctrace {
namespace {

constexpr const char* kAddr = "127.0.0.75";

// Runs `command` in the chroot `root`; its exit status.
int inRoot(const std::string& root, const std::string& command) {
  return testing::run("chroot " + root + " /bin/sh -c '" + command + "' >> " + root +
                      "/../steps.log 2>&1");
}

// The chroot's files and folders, but what apt, dpkg and the logs change on their own.
std::set<std::string> filesOf(const std::string& root) {
  std::set<std::string> files;
  std::istringstream found(testing::capture(
      "cd " + root +
      " && find . -xdev \\( -path ./proc -o -path ./sys -o -path ./dev -o -path "
      "./tmp -o -path ./run -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg "
      "-o -path ./var/log \\) -prune -o -print"));
  for (std::string f; std::getline(found, f);) files.insert(f);
  return files;
}

class Chroot {
 public:
  explicit Chroot(const std::string& root) : root_(root) {
    testing::run("mkdir -p " + root_ + "/proc");
    mounted_ = ::mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr) == 0;
  }
  ~Chroot() {
    if (mounted_) ::umount2((root_ + "/proc").c_str(), MNT_DETACH);
  }
  Chroot(const Chroot&) = delete;
  Chroot& operator=(const Chroot&) = delete;

 private:
  std::string root_;
  bool mounted_ = false;
};

TEST(PackageLife, InstallUpgradeRunRemovePurge) {
  const testing::ScratchDir dir("wlctrace-package-life");
  const std::string d = dir.path();
  const std::string source = WLCTRACE_SOURCE_DIR;
  // The package, and one of a lower version of itself: the same source, Debian revision 0.
  ASSERT_EQ(testing::run(source + "/scripts/deb-build.sh " + d + "/new > " + d + "/new.log 2>&1"),
            0)
      << testing::readFile(d + "/new.log");
  ASSERT_EQ(testing::run("git clone -q " + source + " " + d + "/lower-src && cd " + d +
                         "/lower-src && sed -i '1s/-1)/-0)/' debian/changelog && "
                         "scripts/deb-build.sh " +
                         d + "/lower > " + d + "/lower.log 2>&1"),
            0)
      << testing::readFile(d + "/lower.log");
  // Debian 12 with systemd (for its verdict on the unit), as small as debootstrap makes it, kept
  // once per machine.
  const std::string base = "${WLCTRACE_CACHE:-/var/cache/wlctrace}/debootstrap-bookworm.tar";
  const std::string root = d + "/root";
  ASSERT_EQ(testing::run("set -e; [ -f " + base + " ] || { m=$(" + source +
                         "/scripts/apt-mirrors.sh | head -n 1 | cut -d' ' -f1); "
                         "debootstrap --variant=minbase --include=systemd bookworm " +
                         d + "/base \"$m\" > " + d + "/debootstrap.log 2>&1; tar -C " + d +
                         "/base -cf " + base + ".part . && mv " + base + ".part " + base +
                         "; }; mkdir " + root + " && tar -C " + root + " -xf " + base),
            0)
      << testing::readFile(d + "/debootstrap.log");
  testing::run("cp /etc/resolv.conf " + root + "/etc/ && cp " + d + "/new/wlctrace_*_amd64.deb " +
               root + "/tmp/new.deb && cp " + d + "/lower/wlctrace_*_amd64.deb " + root +
               "/tmp/lower.deb");
  const Chroot chroot(root);
  const std::set<std::string> before = filesOf(root);
  const auto log = [&] { return testing::readFile(d + "/steps.log"); };

  ASSERT_EQ(inRoot(root, "apt-get update -qq && apt-get install -y -qq /tmp/lower.deb"), 0)
      << log();
  EXPECT_EQ(testing::capture("chroot " + root + " dpkg-query -W -f '${Version}' wlctrace"),
            "1.0.0-0");
  EXPECT_EQ(testing::capture("chroot " + root + " stat -c '%U:%G %a' /var/lib/wlctrace"),
            "wlctrace:wlctrace 750\n");
  ASSERT_EQ(inRoot(root, "apt-get install -y -qq /tmp/new.deb"), 0) << log();
  EXPECT_EQ(testing::capture("chroot " + root + " dpkg-query -W -f '${Version}' wlctrace"),
            "1.0.0-1");
  EXPECT_EQ(testing::capture("systemd-analyze verify --root=" + root +
                             " wlctrace@wlc1.service 2>&1; echo status $?"),
            "status 0\n");

  // As the service would run it: the wlctrace user, in its folder, the list and password in /etc.
  {
    testing::TestSshd sshd(kAddr);
    testing::run("cp " + sshd.knownHosts() + " " + root + "/etc/wlctrace/known_hosts");
    testing::writeFile(root + "/etc/wlctrace/pw", std::string(testing::kPassword) + "\n");
    inRoot(root, "chown wlctrace: /etc/wlctrace/pw && chmod 600 /etc/wlctrace/pw");
    EXPECT_EQ(inRoot(root, std::string("cd /var/lib/wlctrace && runuser -u wlctrace -- wlctrace "
                                       "--known-hosts /etc/wlctrace/known_hosts --wlc ") +
                               kAddr + " --user " + testing::kUser +
                               " --password-file /etc/wlctrace/pw --mac m --file t.txt "
                               "--monitor-time -15 --iterations 1"),
              0)
        << log();
    EXPECT_EQ(testing::capture("chroot " + root + " stat -c '%U %s' /var/lib/wlctrace/t.txt"),
              "wlctrace 15\n");
  }

  // Removed, then purged: the traces' folder stays while it holds traces, then goes.
  ASSERT_EQ(inRoot(root,
                   "rm /etc/wlctrace/pw /etc/wlctrace/known_hosts && apt-get remove -y -qq "
                   "wlctrace"),
            0)
      << log();
  EXPECT_NE(access((root + "/usr/bin/wlctrace").c_str(), F_OK), 0);
  ASSERT_EQ(inRoot(root, "dpkg --purge wlctrace"), 0) << log();
  EXPECT_EQ(testing::capture("ls " + root + "/var/lib/wlctrace"), "t.txt\n");
  testing::run("rm " + root + "/var/lib/wlctrace/t.txt");
  ASSERT_EQ(inRoot(root, "apt-get install -y -qq /tmp/new.deb && dpkg --purge wlctrace"), 0)
      << log();
  const std::set<std::string> after = filesOf(root);
  std::string changed;
  for (const std::string& f : after) {
    if (before.count(f) == 0) changed += "+ " + f + "\n";
  }
  for (const std::string& f : before) {
    if (after.count(f) == 0) changed += "- " + f + "\n";
  }
  EXPECT_EQ(changed, "");
  EXPECT_EQ(testing::capture("chroot " + root + " getent passwd wlctrace | cut -d: -f1"),
            "wlctrace\n")
      << "the system user stays, as Debian's policy keeps it";
}

}  // namespace
}  // namespace wlctrace
