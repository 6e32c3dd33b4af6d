// A real OpenSSH sshd on a loopback address, port 22, for the tests of one executable. Its forced
// command is the stand-in controller (controller.sh) working on <dir>/flash.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/event_loop.h"
#include "fleet/state_file.h"

namespace wlctrace::testing {

// The test process's one event loop, as the program has one.
inline controller::EventLoop& loop() {
  static controller::EventLoop the_loop;
  return the_loop;
}

inline constexpr const char* kUser = "wlcuser";
inline constexpr const char* kPassword = "wlc-Secret-7";
inline constexpr const char* kEmptyUser = "wlcempty";  // has an empty password

class TestSshd {
 public:
  // `address` is 127.0.0.x; `extra` are further sshd_config lines (they win over the defaults);
  // the server has host keys of `key_types`.
  explicit TestSshd(std::string address, std::vector<std::string> extra = {},
                    std::vector<std::string> key_types = {"ed25519", "ecdsa"});
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }
  std::string flash() const { return dir_ + "/flash"; }
  // "<type-name> <base64>" of this server's host key of `type`.
  std::string publicKey(const std::string& type) const;
  // A known-hosts file listing this server's keys of the given types under `address`.
  std::string knownHosts(const std::vector<std::string>& types = {"ed25519", "ecdsa"}) const;
  std::string log() const;
  // Whether the log holds `text` within a few seconds (sshd may log after its answer has left).
  bool logsSoon(const std::string& text) const;
  std::string commands() const;
  void setMode(const std::string& command, const std::string& mode) const;
  // Lets the test users log in with the public key in `pub_file` (with "PubkeyAuthentication yes"
  // among the extra lines).
  void authorize(const std::string& pub_file) const;
  // A fresh host key of `type` that this server does not have, as "<type-name> <base64>".
  std::string foreignKey(const std::string& type) const;

 private:
  std::string address_;
  std::string dir_;
  pid_t pid_ = -1;
};

// The lines of one whole iteration that saves the stand-in controller's trace of `file` for the
// MAC 1c2f.a261.d2d6, monitor time -15.
std::string savedIterationLines(const std::string& file);

std::string readFile(const std::string& path);
// A trace a run before left recording on `controller`: the client `mac` into `file` (on the
// controller and locally), its command sent at `sent` (Unix seconds) with `monitor_time`.
TraceEntry leftRecording(const std::string& controller, const std::string& mac,
                         const std::string& file, int64_t sent, int64_t monitor_time);
// `text` with CR LF line ends, as an editor may save it.
std::string withCrlf(const std::string& text);
// "<type-name> <base64>" of an OpenSSH public key file, without its comment.
std::string publicKeyIn(const std::string& pub_file);
void writeFile(const std::string& path, const std::string& content);
// Runs a shell command; returns its exit status.
int run(const std::string& command);
// Output of a shell command.
std::string capture(const std::string& command);

// A fresh folder /tmp/<prefix>-XXXXXX, removed with all it holds when this goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file system of its own (tmpfs of `size`, "1024k"), mounted for the life of this at a fresh
// folder; nothing is mounted where the test may not mount (root may).
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::string path(const std::string& name = "") const {
    return name.empty() ? dir_.path() : dir_.path() + "/" + name;
  }
  // A file of `kib` KiB.
  void fill(const std::string& name, size_t kib) const;

 private:
  ScratchDir dir_{"wlctrace-disk"};
  bool mounted_ = false;
};

// A program (argv[0] a path) started in `dir` with `env` (NAME=VALUE) added to the test's own,
// standard input /dev/null, standard output and error appended to <dir>/out and <dir>/err; its id,
// or -1.
pid_t startProgram(const std::string& dir, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {});
// Whether `done` comes true within `seconds`, asked every 0.1 s.
bool within(int seconds, const std::function<bool()>& done);

// The exit status of a program started so, or 128 + the signal that ended it; -1 when it outlasts
// `limit` seconds (it is then ended with SIGKILL).
int waitProgram(pid_t pid, int limit);

// What `body` did in a forked child process (as `user` when given: root ignores file permissions):
// the exit status it returned (-1 if the child did not get that far) and the text it produced.
struct ChildResult {
  int status = -1;
  std::string text;
};
ChildResult inChild(const std::function<int(std::string& text)>& body,
                    const std::string& user = "");

}  // namespace wlctrace::testing

namespace wlctrace::testing {

// The scripted server (tests/scripted_server) on `address`, port 22, playing `scenario`. Its user
// is any name with the password "pw".
class ScriptedServer {
 public:
  ScriptedServer(std::string address, const std::string& scenario);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  std::string knownHosts() const;
  std::string log() const;

 private:
  std::string address_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace wlctrace::testing
