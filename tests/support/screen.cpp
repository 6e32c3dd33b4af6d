/*
 * Replays raw output on a grid of cells that grows on demand, then joins the rows into text. The
 * loop takes one escape sequence, control character or UTF-8 character at a time, and each branch
 * moves `i` past what it used. Row and column are the only cursor state, and they may point beyond
 * the grid, because rows and cells are made when something is written or erased there. There is no
 * screen width or height, so nothing wraps or scrolls.
 */
#include "screen.h"

#include <algorithm>
#include <vector>

namespace wlctrace::testing {

std::string renderScreen(std::string_view raw) {
  std::vector<std::vector<std::string>> lines(1);  // one UTF-8 character per cell
  size_t row = 0, col = 0;
  auto line = [&]() -> std::vector<std::string>& {
    if (lines.size() <= row) lines.resize(row + 1);
    return lines[row];
  };
  auto put = [&](std::string ch) {
    auto& l = line();
    // Cells the cursor jumped over become blanks: a character put at column 5 of an empty row gets
    // five blanks before it.
    if (l.size() <= col) l.resize(col + 1, " ");
    l[col++] = std::move(ch);
  };
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t j = i + 2;
      std::string params;
      while (j < raw.size() && (raw[j] < 0x40 || raw[j] > 0x7e)) params += raw[j++];
      // A sequence cut off by the end of the output ends the replay.
      if (j == raw.size()) break;
      const char final = raw[j];
      i = j + 1;
      if (!params.empty() && params[0] == '?') continue;  // private modes: cursor shown or hidden
      std::vector<size_t> n;
      size_t v = 0;
      bool any = false;
      // The added ';' closes the last number, so "3;7" gives {3, 7}, and an empty parameter list
      // gives {0}.
      params.push_back(';');
      for (char p : params) {
        if (p >= '0' && p <= '9') {
          v = v * 10 + static_cast<size_t>(p - '0');
          any = true;
        } else if (p == ';') {
          n.push_back(any ? v : 0);
          v = 0;
          any = false;
        }
      }
      // A missing or zero count means 1, both for moves and for the positions, which count from 1.
      const size_t n1 = n.empty() || n[0] == 0 ? 1 : n[0];
      switch (final) {
        case 'A':
          row = row >= n1 ? row - n1 : 0;
          break;
        case 'B':
          row += n1;
          break;
        case 'C':
          col += n1;
          break;
        case 'D':
          col = col >= n1 ? col - n1 : 0;
          break;
        case 'G':
          col = n1 - 1;
          break;
        case 'H':
        case 'f':
          row = n1 - 1;
          col = n.size() > 1 && n[1] > 0 ? n[1] - 1 : 0;
          break;
        case 'K': {
          auto& l = line();
          // Mode 0 erases from the cursor to the end of the row, 1 from the start up to and
          // including the cursor, 2 the whole row; the cursor stays.
          const size_t mode = n.empty() ? 0 : n[0];
          if (mode == 0 && col < l.size()) l.resize(col);
          for (size_t k = 0; mode == 1 && k <= col && k < l.size(); ++k) l[k].assign(1, ' ');
          if (mode == 2) l.clear();
          break;
        }
        case 'J':
          if (!n.empty() && n[0] == 2) {
            lines.assign(1, {});
          } else if (n.empty() || n[0] == 0) {
            // Erasing downwards cuts this row at the cursor and drops the rows below it. Calling
            // line() first makes sure the row exists.
            line().resize(std::min(col, line().size()));
            lines.resize(row + 1);
          }
          break;
        default:
          break;  // colours and the like
      }
      continue;
    }
    if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == ']') {  // a title: up to BEL or ST
      size_t j = i + 2;
      while (j < raw.size() && raw[j] != '\a' && !(raw[j] == 0x1b && j + 1 < raw.size())) ++j;
      // BEL is one byte, ST is two (ESC and a backslash).
      i = j < raw.size() && raw[j] == '\a' ? j + 1 : j + 2;
      continue;
    }
    if (c == 0x1b) {
      i += 2;
      continue;
    }
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      // A line feed keeps the column; only a carriage return goes back to column 0.
      ++row;
    } else if (c == '\b') {
      col = col > 0 ? col - 1 : 0;
    } else if (c == '\t') {
      // Tab stops are 8 columns apart: column 3 goes to 8, column 8 to 16.
      col = (col / 8 + 1) * 8;
    } else if (c >= 0x20) {
      // The lead byte gives the character's length: 0xe2 starts three bytes, which share one cell.
      // A stray continuation byte counts as one.
      size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      put(std::string(raw.substr(i, len)));
      i += len;
      continue;
    }
    ++i;
  }
  std::string out;
  for (const auto& l : lines) {
    std::string text;
    for (const auto& cell : l) text += cell;
    // For a row of blanks the search gives npos, and npos + 1 is 0, so the whole row is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    out += text + "\n";
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace wlctrace::testing
