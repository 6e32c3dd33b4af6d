/*
 * Gives the tests their files, child processes and two kinds of SSH server on loopback addresses.
 * Both servers start alike: the address must be free, a folder under /tmp gets the keys and
 * settings, the server is launched, and the constructor returns only once port 22 accepts
 * connections. From then on the test and the server exchange files in that folder, such as logs
 * and modes, and the destructor stops the server before it removes the folder. The process helpers
 * differ in how they wait and in which return values mean that a child did not end normally.
 */
#include "test_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef WLCTRACE_TEST_SUPPORT_DIR
#error "WLCTRACE_TEST_SUPPORT_DIR must name tests/support"
#endif

extern char** environ;

namespace wlctrace::testing {

// The name goes in at three places, the command and both deletion prompts; the rest is fixed text.
std::string savedIterationLines(const std::string& file) {
  return "Starting iteration 1\n"
         "Connected to WLC successfully\n"
         "Running command:  debug wireless mac 1c2f.a261.d2d6 to-file flash:/" +
         file +
         " level debug monitor-time -15\n"
         "Waiting for -15 seconds to complete trace...\n"
         "Downloading trace file from WLC...\n"
         "Trace file downloaded and appended successfully\n"
         "Deleting trace file from WLC...\n"
         "Delete output: Delete filename [" +
         file + "]? \nDelete flash:/" + file +
         "? [confirm]\n"
         "\n"
         "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n";
}

// A file that cannot be opened reads as empty, so a log that does not exist yet is just "".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TraceEntry leftRecording(const std::string& controller, const std::string& mac,
                         const std::string& file, int64_t sent, int64_t monitor_time) {
  TraceEntry e;
  e.stage = TraceEntry::kRecording;
  e.controller = controller;
  e.mac = mac;
  e.remote = file;
  e.local = file;
  e.sent = sent;
  e.monitor_time = monitor_time;
  return e;
}

// Each LF gets a CR before it, even one that already has it, so the input should have plain LF
// line ends.
std::string withCrlf(const std::string& text) {
  std::string out;
  for (const char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Gives -1 when the shell could not be started or was ended by a signal.
int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  // mkdtemp writes the chosen name over the X's in place, so the string holds the real path
  // afterwards.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() { run("rm -rf '" + path_ + "'"); }

SmallDisk::SmallDisk(const std::string& size) {
  mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // This runs before the member dir_ is destroyed, so the file system is gone when the folder is
  // removed. The lazy unmount works even while a file on it is still open.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill(const std::string& name, size_t kib) const {
  writeFile(path(name), std::string(kib * 1024, 'f'));
}

pid_t startProgram(const std::string& dir, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
  std::vector<std::string> args(argv);
  std::vector<char*> av;
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs(env);
  // The given variables come before the inherited ones, because glibc's getenv returns the first
  // match when a name occurs twice.
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  // The pointers are taken only when `envs` is complete: growing the vector would move its strings
  // and leave earlier pointers dangling.
  std::vector<char*> ev;
  for (std::string& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets several programs started in one folder, at once or in turn, share these files
  // without overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in order, so the files above are opened from the caller's folder and only then
  // does the child change to `dir`. A relative argv[0] is looked up from `dir`.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// For 2 seconds this asks 20 times and once more after the last pause. Time spent in `done` itself
// comes on top.
bool within(int seconds, const std::function<bool()>& done) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

int waitProgram(pid_t pid, int limit) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  int status = 0;
  // waitpid gives 0 while the program still runs; after this loop it has been reaped, and its id
  // must not be used again.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A program ended by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ChildResult inChild(const std::function<int(std::string& text)>& body, const std::string& user) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!user.empty()) {
      // The group is changed first, since after setuid the process no longer has the right to do
      // it.
      const passwd* pw = getpwnam(user.c_str());
      if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(255);
    }
    std::string text;
    const int status = body(text);
    // A pipe may take only part of a long text at once, so writing goes on from where it stopped.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit leaves out the exit handlers and the buffered output copied from the test process,
    // which would otherwise run or appear twice.
    _exit(status);
  }
  // While the parent held this end open, its read below would never see the end of the text.
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  // The text is read before waiting for the child: one with more text than the pipe holds could
  // not end until someone reads.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // 255 is kept for a failed change of user, so a `body` that returns 255 is reported as -1 too.
  result.status = WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// Tries a real connection and closes it at once, so a server sees each probe as a client that
// leaves without a word.
bool accepts(const std::string& address) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(22);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(s);
  return ok;
}

// Without this check, waitListening would take another server's answer for that of the one just
// launched.
void requireFree(const std::string& address) {
  if (accepts(address)) throw std::runtime_error("something already listens on " + address + ":22");
}

void stop(pid_t pid) {
  // An id of -1 marks no server, and kill with -1 would signal every process it may reach.
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// Starts `argv` with standard input and output (and error, unless kept) on /dev/null. It dies with
// the test process, so a test that aborts leaves no server behind.
pid_t launch(const std::vector<std::string>& argv, bool keep_stderr) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (!keep_stderr) dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits until `address`:22 accepts connections; ends `pid` and returns false if it never does.
bool waitListening(const std::string& address, pid_t pid) {
  // 400 tries, 25 ms apart, allow about 10 seconds.
  for (int i = 0; i < 400; ++i) {
    if (accepts(address)) return true;
    // A server that ended early is reaped here, and stop() reaps one that is too slow, so after
    // false the id is no longer valid.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop(pid);
  return false;
}

}  // namespace

TestSshd::TestSshd(std::string address, std::vector<std::string> extra,
                   std::vector<std::string> key_types)
    : address_(std::move(address)) {
  // The server accepts just these two accounts, and they must exist on the system.
  const passwd* pw = getpwnam(kUser);
  if (pw == nullptr || getpwnam(kEmptyUser) == nullptr) {
    throw std::runtime_error("test users missing: run scripts/test-setup.sh (make test) first");
  }
  requireFree(address_);
  char tmpl[] = "/tmp/wlctrace-sshd-XXXXXX";
  dir_ = mkdtemp(tmpl);
  mkdir((dir_ + "/flash").c_str(), 0755);
  run("cp " WLCTRACE_TEST_SUPPORT_DIR "/controller.sh " + dir_ + "/");
  for (const std::string& type : key_types) {
    run("ssh-keygen -q -t " + type + " -N '' -f " + dir_ + "/host_" + type + "_key");
  }
  // The folder sshd commonly uses for privilege separation; if it exists already, the call changes
  // nothing.
  mkdir("/run/sshd", 0755);

  std::string config;
  // The extra lines come first because sshd keeps the first value it reads for most keywords:
  // "PubkeyAuthentication yes" here beats the "no" below.
  for (const std::string& line : extra) config += line + "\n";
  config += "ListenAddress " + address_ + ":22\n";
  for (const std::string& type : key_types)
    config += "HostKey " + dir_ + "/host_" + type + "_key\n";
  // StrictModes is off because the folder is made writable for everyone below, and sshd would
  // otherwise refuse the authorized_keys file in it.
  config +=
      "PidFile none\n"
      "UsePAM no\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "PubkeyAuthentication no\n"
      "PermitRootLogin no\n"
      "PermitEmptyPasswords yes\n"
      "AllowUsers " +
      std::string(kUser) + " " + kEmptyUser +
      "\n"
      "ForceCommand " +
      dir_ +
      "/controller.sh\n"
      "AuthorizedKeysFile " +
      dir_ +
      "/authorized_keys\n"
      "StrictModes no\n"
      "LogLevel DEBUG1\n"
      "MaxStartups 100\n";
  writeFile(dir_ + "/sshd_config", config);
  // The forced command runs as either test user and writes its records here.
  run("chown -R " + std::string(kUser) + " " + dir_ + " && chmod 777 " + dir_ + " " + dir_ +
      "/flash && chown root " + dir_ + "/host_*");

  // -D keeps sshd in the foreground, so pid_ is the server itself and not a parent that ends at
  // once; -E writes the file that log() reads.
  pid_ = launch({"/usr/sbin/sshd", "-D", "-f", dir_ + "/sshd_config", "-E", dir_ + "/sshd.log"},
                false);
  if (!waitListening(address_, pid_)) {
    pid_ = -1;
    throw std::runtime_error("sshd did not start on " + address_ + ": " + log());
  }
}

TestSshd::~TestSshd() {
  stop(pid_);
  // With the variable set, even to an empty value, the folder stays for a look at its logs.
  if (std::getenv("WLCTRACE_KEEP_TEST_DIRS") == nullptr) run("rm -rf " + dir_);
}

bool TestSshd::logsSoon(const std::string& text) const {
  // 100 looks, 50 ms apart, make about 5 seconds.
  for (int i = 0; i < 100; ++i) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string publicKeyIn(const std::string& pub_file) {
  const std::string pub = readFile(pub_file);
  // Cuts at the last blank of the first line: "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519
  // AAAA". The line must have a comment, as ssh-keygen writes it, or the key itself would be cut
  // off.
  return pub.substr(0, pub.find_last_of(' ', pub.find('\n')));  // without the comment
}

std::string TestSshd::publicKey(const std::string& type) const {
  return publicKeyIn(dir_ + "/host_" + type + "_key.pub");
}

std::string TestSshd::knownHosts(const std::vector<std::string>& types) const {
  std::string content;
  for (const std::string& type : types) content += address_ + " " + publicKey(type) + "\n";
  // The name comes from the content, so files for different key lists exist side by side, and the
  // same list gives the same path again.
  const std::string path =
      dir_ + "/known_hosts-" + std::to_string(std::hash<std::string>{}(content));
  writeFile(path, content);
  return path;
}

std::string TestSshd::log() const { return readFile(dir_ + "/sshd.log"); }
std::string TestSshd::commands() const { return readFile(dir_ + "/commands.log"); }

// Each command has a mode file of its own, which holds until the next call for that command
// replaces it.
void TestSshd::setMode(const std::string& command, const std::string& mode) const {
  writeFile(dir_ + "/mode." + command, mode + "\n");
}

void TestSshd::authorize(const std::string& pub_file) const {
  // This replaces the whole file, so only the key given last is authorized.
  writeFile(dir_ + "/authorized_keys", readFile(pub_file));
  run("chmod 644 " + dir_ + "/authorized_keys");
}

std::string TestSshd::foreignKey(const std::string& type) const {
  const std::string path = dir_ + "/foreign_" + type;
  // The key is made on the first request and kept, so later calls for the same type return the
  // same key.
  if (access(path.c_str(), F_OK) != 0) {
    run("ssh-keygen -q -t " + type + " -N '' -f " + path);
  }
  return publicKeyIn(path + ".pub");
}

}  // namespace wlctrace::testing

namespace wlctrace::testing {

ScriptedServer::ScriptedServer(std::string address, const std::string& scenario)
    : address_(std::move(address)) {
  requireFree(address_);
  char tmpl[] = "/tmp/wlctrace-scripted-XXXXXX";
  dir_ = mkdtemp(tmpl);
  run("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key");
  // Standard error is kept, so that messages from node show up in the test's output. The argument
  // order is what the script receives: address, host key, scenario, log file.
  pid_ = launch({"node", WLCTRACE_TEST_SUPPORT_DIR "/../scripted_server/server.js", address_,
                 dir_ + "/host_key", scenario, dir_ + "/server.log"},
                true);
  if (!waitListening(address_, pid_)) {
    pid_ = -1;
    run("rm -rf " + dir_);
    throw std::runtime_error("scripted server did not start on " + address_);
  }
}

ScriptedServer::~ScriptedServer() {
  stop(pid_);
  run("rm -rf " + dir_);
}

std::string ScriptedServer::knownHosts() const {
  const std::string path = dir_ + "/known_hosts";
  // The single entry is written anew on each call, always to the same path.
  writeFile(path, address_ + " " + publicKeyIn(dir_ + "/host_key.pub") + "\n");
  return path;
}

std::string ScriptedServer::log() const { return readFile(dir_ + "/server.log"); }

}  // namespace wlctrace::testing
