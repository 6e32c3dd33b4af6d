// A program under a real pseudo-terminal, driven as a person at a terminal would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

namespace wlctrace::testing {

class PtyProcess {
 public:
  explicit PtyProcess(const std::vector<std::string>& argv, const std::string& cwd = "");
  ~PtyProcess();  // ends the process if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void type(const std::string& keys);
  // Reads until the transcript holds `text` after `from`; false on timeout or end of output.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               size_t from = 0);
  const std::string& transcript() const { return transcript_; }
  // Reads until the process ends; returns its wait status, or -1 on timeout.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  termios terminalMode() const;
  // Waits until the program has switched the terminal's echo off (a password read began).
  bool waitEchoOff(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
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
