// The console seam: raw reads of standard input, the password read with echo off, and where the
// operator's known-hosts list lives by default.
#pragma once

#include <cstddef>
#include <string>

namespace wlctrace {

// Makes the console show the program's UTF-8 output as UTF-8 (Windows; nothing elsewhere).
void prepareConsole();

// One read of up to `len` bytes from `fd` (standard input: 0), retried after interruptions. Returns
// the count, 0 at the end of input (on a terminal: this read only, the next one waits again), or -1
// on a failure. A console's input arrives as UTF-8 on every platform; what was typed after the
// password during its read comes first.
long readInput(int fd, char* buf, size_t len);

// Reads a password from the terminal behind standard input: echo and line input off, the interrupt
// key kept; Enter ends it (also when it was typed ahead, before the read began), backspace (0x08 or
// 0x7f) removes a character, other line feeds are skipped. The terminal mode is set back on every
// way out, Ctrl+C included. Without a terminal: nothing, and no input is consumed.
std::string readPassword();

// Whether standard output is a terminal (a console on Windows), where a status line can be shown.
bool stdoutIsTerminal();
// The width in columns of the window behind standard output (POSIX: the terminal's; Windows: the
// console's buffer), read anew each call; 0 when unknown.
int stdoutWidth();
// Whether standard input is a terminal (a console on Windows), where a person can answer.
bool stdinIsTerminal();

// Backspace in the password read: removes the last UTF-8 character of `bytes`, if any.
void eraseLastCharacter(std::string& bytes);

// The default known-hosts file of the user running the program, and how --help names it.
std::string defaultKnownHostsPath();
const char* defaultKnownHostsShown();

}  // namespace wlctrace
