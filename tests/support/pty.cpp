/*
 * Starts a program on a new pseudo-terminal and keeps the master side, through which the test
 * types, reads output and inspects or changes the terminal's modes. Output enters the transcript
 * only through readSome, which waitFor and waitExit call, so the transcript stands still between
 * those calls. The waits for echo or for a stop look at the terminal's state and read nothing.
 * With as_job an extra process stands between the test and the command: it leads the session, and
 * its wait status repeats the command's.
 */
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace wlctrace::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::string& cwd)
    : PtyProcess(argv, PtyOptions{cwd}) {}

namespace {

[[noreturn]] void execute(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The session leader as a job-control shell: the command in a foreground process group of its
// own; ends as the command ended.
[[noreturn]] void runAsJob(const std::vector<std::string>& argv) {
  const pid_t job = fork();
  if (job == 0) {
    // Made here and again in the parent, because either process may run first: the group must
    // exist before tcsetpgrp names it and before the command starts.
    setpgid(0, 0);
    ::signal(SIGTTOU, SIG_IGN);
    // A background process that calls tcsetpgrp gets SIGTTOU, which would stop it here, so the
    // signal is ignored for this one call. The default comes back before exec, since an ignored
    // signal stays ignored in the new program.
    tcsetpgrp(STDIN_FILENO, getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
    execute(argv);
  }
  setpgid(job, job);
  tcsetpgrp(STDIN_FILENO, job);
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal is repeated by dying of the same signal, so that waitExit sees a
  // signal and not an exit code.
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const PtyOptions& options) {
  // Tall enough that nothing a test prints scrolls off, for programs that draw their own screen.
  winsize size{};
  size.ws_row = 60;
  size.ws_col = static_cast<unsigned short>(options.columns);
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // Exit code 126 tells a folder that could not be entered from 127, a program that could not be
    // run.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.as_job) runAsJob(argv);
    execute(argv);
  }
}

PtyProcess::~PtyProcess() {
  // Once waitExit has reaped the process, its id may belong to another one, so it is not signalled
  // again.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtyProcess::type(const std::string& keys) {
  [[maybe_unused]] auto n = write(master_, keys.data(), keys.size());
}

bool PtyProcess::readSome(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  // Linux fails this read with EIO once the last slave side is closed; that counts as the end of
  // output, like a read of 0 bytes.
  const ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  transcript_.append(buf, static_cast<size_t>(n));
  return true;
}

bool PtyProcess::waitFor(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (transcript_.find(text, from) == std::string::npos) {
    // Each read gets only what is left of the whole timeout: 4 s into a wait of 10 s, at most 6000
    // ms. The search covers all text after `from` again, so a text split over two reads is found.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
  }
  return true;
}

int PtyProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // What the program wrote just before it ended may still be in the terminal, so reading goes
      // on until 50 ms bring nothing.
      while (readSome(50)) {
      }
      return status;
    }
    // Reading while waiting keeps the program from blocking on a full terminal buffer and never
    // reaching its end.
    readSome(20);
  }
  return -1;
}

termios PtyProcess::terminalMode() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

bool PtyProcess::waitEchoOff(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (terminalMode().c_lflag & ECHO) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

void PtyProcess::setTerminalMode(const termios& mode) const { tcsetattr(master_, TCSANOW, &mode); }

bool PtyProcess::waitStopped(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t group = tcgetpgrp(master_);
    // A group's id is its leader's process id, so this is the leader's state.
    std::ifstream stat("/proc/" + std::to_string(group) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;  // the program names of the tests hold no blanks
    if (state == "T") return true;
    poll(nullptr, 0, 5);
  }
  return false;
}

void PtyProcess::signal(int sig) const {
  const pid_t group = tcgetpgrp(master_);
  // A negative id addresses the whole group; without a foreground group the signal goes to the
  // started process alone.
  if (group > 0) {
    kill(-group, sig);
  } else {
    kill(pid_, sig);
  }
}

}  // namespace wlctrace::testing
