// A program under a real pseudo-terminal, driven as a person at a terminal would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

namespace wlctrace::testing {

struct PtyOptions {
  std::string cwd;
  int columns = 160;
  // Run as a job-control shell runs a command: in a process group of its own, the terminal's
  // foreground one, under a parent that waits for it in the same session (so that Ctrl+Z stops
  // it), and whose exit status is the command's.
  bool as_job = false;
};

class PtyProcess {
 public:
  explicit PtyProcess(const std::vector<std::string>& argv, const std::string& cwd = "");
  PtyProcess(const std::vector<std::string>& argv, const PtyOptions& options);
  ~PtyProcess();  // ends the process if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void type(const std::string& keys);
  // Reads until the transcript holds `text` after `from`; false on timeout or end of output.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t from = 0);
  const std::string& transcript() const { return transcript_; }
  // Reads until the process ends; returns its wait status, or -1 on timeout.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  termios terminalMode() const;
  // Sets the terminal's modes, as a shell does when it takes the terminal back or gives it out.
  void setTerminalMode(const termios& mode) const;
  // Waits until the terminal's foreground process group has stopped (Ctrl+Z).
  bool waitStopped(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the program has switched the terminal's echo off (a password read began).
  bool waitEchoOff(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends `sig` to the terminal's foreground process group: the program, or its job.
  void signal(int sig) const;
  pid_t pid() const { return pid_; }

 private:
  bool readSome(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string transcript_;
};

}  // namespace wlctrace::testing
