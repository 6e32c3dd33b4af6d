// The console seam: output lines, the line answers and monitor-time scan over one shared input
// buffer, and the password read from the terminal with echo off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace wlctrace {

// Prints "<literal> <cause>\n" and flushes: the one way a message with a cause is written.
void printWithCause(std::ostream& out, std::string_view literal, std::string_view cause);
// Prints "<line>\n" and flushes.
void printLine(std::ostream& out, std::string_view line);

// Buffered reader over a file descriptor. Line answers and the character scan share its buffer, so
// input that arrives in one block (a pipe, a file) is not lost between them.
class InputReader {
 public:
  explicit InputReader(int fd) : fd_(fd) {}
  // Up to and including the next line feed; at end of input or a read failure, what came before.
  std::string readLine();
  // The byte `k` places ahead (0: the next one), or nullopt at end of input or on a read failure.
  // Reads only as far as it must: on a terminal, no further than the current line.
  std::optional<unsigned char> peekAt(size_t k = 0);
  // Consumes `n` bytes that peekAt has shown.
  void skip(size_t n = 1) { pos_ += n; }

 private:
  bool fill();
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
};

// Reads a password from the terminal behind standard input: echo and line input off, the interrupt
// key kept; Enter ends it, backspace (0x08 or 0x7f) removes a byte, line feeds are skipped. The
// terminal mode is set back on every way out, Ctrl+C included. Without a terminal: nothing, and no
// input is consumed.
std::string readPassword();

// Backspace in the password read: removes the last UTF-8 character of `bytes`, if any.
void eraseLastCharacter(std::string& bytes);

// The home directory's default known-hosts file of the user running the program.
std::string defaultKnownHostsPath();

}  // namespace wlctrace
