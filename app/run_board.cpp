/*
 * Tracks what each controller's cycle is doing and condenses it into status texts of decreasing
 * length. Cycle threads write their own state through atomics, and the drawing thread reads them
 * all through summary. The board's mutex guards the deque, not the fields inside a state, so one
 * summary can mix values from slightly different moments.
 */
#include "app/run_board.h"

#include <chrono>
#include <limits>

#include "app/status_line.h"

namespace wlctrace {

void CycleState::set(Phase phase, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t now = steadyNowMs();
  // An end past int64 is cut to kMax instead of overflowing.
  const int64_t length = seconds > (kMax - now) / 1000 ? kMax - now : seconds * 1000;
  until_ms_ = now + std::max<int64_t>(length, 0);
  if (phase != kDownloading) received_ = 0;
  // Stored after the end time, so a reader that sees kWaiting and then asks for untilMs does not
  // get the end of an earlier phase.
  phase_ = phase;
}

std::vector<std::string> summaryForms(const std::deque<CycleState>& cycles, int64_t now_ms) {
  // Indexed by phase, so kDone must stay the last enumerator.
  int count[CycleState::kDone + 1] = {};
  uint64_t bytes = 0;
  int64_t nearest = std::numeric_limits<int64_t>::max();
  for (const CycleState& c : cycles) {
    ++count[c.phase()];
    bytes += c.receivedBytes();
    if (c.phase() == CycleState::kWaiting) nearest = std::min(nearest, c.untilMs());
  }
  const bool waiting = count[CycleState::kWaiting] > 0;
  // Rounded up to whole seconds: 41001 ms left shows as 42 seconds, and an end already past as 0.
  const std::string left =
      waiting ? formatTimeLeft((std::max<int64_t>(nearest - now_ms, 0) + 999) / 1000) : "";
  struct Part {
    CycleState::Phase phase;
    const char* word;
    char letter;
  };
  // Busy and finished cycles have no entry, so they add nothing to the counts.
  const Part parts[] = {{CycleState::kWaiting, "waiting", 'W'},
                        {CycleState::kDownloading, "downloading", 'D'},
                        {CycleState::kRetrying, "retrying", 'R'},
                        {CycleState::kPausing, "between iterations", 'P'}};
  std::string counts, short_counts, letters;
  for (const Part& p : parts) {
    const int n = count[p.phase];
    if (n == 0) continue;
    const std::string one = std::to_string(n) + " " + p.word;
    counts += (counts.empty() ? "" : ", ") + one;
    if (p.phase != CycleState::kPausing) short_counts += (short_counts.empty() ? "" : ", ") + one;
    letters += std::string(letters.empty() ? "" : " ") + p.letter + std::to_string(n);
  }
  const auto join = [](std::initializer_list<std::string> pieces, const char* between) {
    std::string line;
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;
      if (!line.empty()) line += between;
      line += piece;
    }
    return line;
  };
  std::string received, megabytes;
  if (bytes > 0) {
    // "Received 12,345,678 bytes" and "12.3 MB", as a download's own status line has them.
    const std::vector<std::string> forms = receivedForms(bytes, 0);
    // The text moves to mid-line here, so its capital R is replaced.
    received = "r" + forms[1].substr(1);
    megabytes = forms[2];
  }
  return {join({waiting ? "Next trace ends in " + left : "", counts, received}, " | "),
          join({left, short_counts, megabytes}, " | "), join({left, letters}, " ")};
}

CycleState& CycleBoard::at(size_t c) {
  const std::lock_guard<std::mutex> hold(mu_);
  while (states_.size() <= c) states_.emplace_back();
  // The reference is used after the lock is released; that works because growing a deque at its
  // end leaves its elements in place.
  return states_[c];
}

size_t CycleBoard::size() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return states_.size();
}

std::vector<std::string> CycleBoard::summary(int64_t now_ms) const {
  const std::lock_guard<std::mutex> hold(mu_);
  return summaryForms(states_, now_ms);
}

}  // namespace wlctrace
