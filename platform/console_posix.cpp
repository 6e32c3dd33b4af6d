#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/interrupt.h"

namespace wlctrace {

namespace {

// The password read's terminal and its modes before and during the read, for the handlers.
struct TerminalModes {
  int fd = -1;
  termios saved{};
  termios hidden{};  // echo and line mode off
};
TerminalModes g_modes;

// What the password read took from the terminal beyond the password, for the next reads.
std::string g_typed_after;

bool inForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

void unblock(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// On the way out (Ctrl+C and the like): the terminal as it was.
void restoreModes(void*) noexcept { tcsetattr(g_modes.fd, TCSANOW, &g_modes.saved); }

// Ctrl+Z: the shell gets the terminal as it was, then the program stops as it would have.
extern "C" void onStop(int) {
  const int saved_errno = errno;
  if (inForeground(g_modes.fd)) tcsetattr(g_modes.fd, TCSANOW, &g_modes.saved);
  struct sigaction default_action {
  }, ours{};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGTSTP, &default_action, &ours);
  raise(SIGTSTP);
  unblock(SIGTSTP);  // stops here until continued
  sigaction(SIGTSTP, &ours, nullptr);
  // Continued; or never stopped, as a process group without a shell (orphaned) is not.
  if (inForeground(g_modes.fd)) tcsetattr(g_modes.fd, TCSANOW, &g_modes.hidden);
  errno = saved_errno;
}

// Continued (fg, or bg): echo and line mode off again, but only in the terminal's foreground; in
// the background the terminal is the shell's, and the next read stops the program until fg.
extern "C" void onContinue(int) {
  const int saved_errno = errno;
  if (inForeground(g_modes.fd)) tcsetattr(g_modes.fd, TCSANOW, &g_modes.hidden);
  errno = saved_errno;
}

// Owns the changed terminal mode of one password read, and what sets it back when the program
// ends or stops meanwhile.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved, const termios& hidden) {
    g_modes = {fd, saved, hidden};
    installInterruptHook();
    on_interrupt_.emplace(restoreModes, nullptr);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onStop;
    sigaction(SIGTSTP, &sa, &previous_stop_);
    sa.sa_handler = onContinue;
    sigaction(SIGCONT, &sa, &previous_continue_);
  }
  ~EchoOff() {
    tcsetattr(g_modes.fd, TCSANOW, &g_modes.saved);
    sigaction(SIGTSTP, &previous_stop_, nullptr);
    sigaction(SIGCONT, &previous_continue_, nullptr);
    on_interrupt_.reset();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  std::optional<OnInterrupt> on_interrupt_;
  struct sigaction previous_stop_ {};
  struct sigaction previous_continue_ {};
};

}  // namespace

std::string readPassword() {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return {};  // not a terminal: take no input
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
  raw.c_lflag |= ISIG;
  // Enter then arrives as a carriage return, and a pasted line feed stays a line feed.
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Lines typed ahead went through the terminal's line mode, which turned Enter into a line feed:
  // in them a line feed ends the password. Counted before the mode changes (the count then covers
  // whole lines only); after them, Enter arrives as a carriage return and a line feed (pasted text)
  // is skipped.
  int typed_ahead = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &typed_ahead) != 0) typed_ahead = 0;
  // Handlers go in before the mode changes, so no moment exists where a Ctrl+C leaves echo off.
  EchoOff restore(STDIN_FILENO, saved, raw);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return {};

  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (tty < 0) return {};
  std::string bytes;
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const bool ahead = typed_ahead > 0;
    if (ahead) --typed_ahead;
    if (c == '\r' || (c == '\n' && ahead)) break;
    if (c == '\n') continue;
    if (c == 0x08 || c == 0x7f) {
      eraseLastCharacter(bytes);
      continue;
    }
    if (c == saved.c_cc[VEOF]) break;  // the terminal's end-of-input key
    bytes.push_back(static_cast<char>(c));
  }
  // Keys typed after the password, while line mode was off, would reach the next prompts with
  // Enter still a carriage return. They are taken now and handed out by readInput first, with
  // Enter as the line feed that line mode would have made of it.
  int queued = 0;
  if (ioctl(tty, FIONREAD, &queued) == 0 && queued > 0) {
    std::string rest(static_cast<size_t>(queued), '\0');
    const ssize_t n = ::read(tty, rest.data(), rest.size());
    rest.resize(n > 0 ? static_cast<size_t>(n) : 0);
    for (size_t i = static_cast<size_t>(std::max(typed_ahead, 0)); i < rest.size(); ++i) {
      if (rest[i] == '\r') rest[i] = '\n';
    }
    g_typed_after += rest;
  }
  ::close(tty);
  return bytes;
}

void prepareConsole() {}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

int stdoutWidth() {
  winsize ws{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

long readInput(int fd, char* buf, size_t len) {
  if (fd == STDIN_FILENO && !g_typed_after.empty()) {
    const size_t n = std::min(len, g_typed_after.size());
    g_typed_after.copy(buf, n);
    g_typed_after.erase(0, n);
    return static_cast<long>(n);
  }
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

const char* defaultKnownHostsShown() { return "~/.ssh/known_hosts"; }

std::string defaultKnownHostsPath() {
  std::string home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return home + "/.ssh/known_hosts";
}

}  // namespace wlctrace
