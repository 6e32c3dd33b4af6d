/*
 * Gathers a run's answers from preset options or from prompts, in a fixed order, and returns them
 * or an Error. A typed name unfit for a command is asked again, while a preset one ends the
 * dialogue. Line answers are trimmed and take their whole line; the monitor time is peeked byte by
 * byte and its text then judged by parseWholeNumber. Both draw on the same InputReader, so the
 * monitor time comes last: a line answer after it would begin with whatever followed its digits.
 */
#include "app/prompts.h"

#include <limits>

#include "base/text.h"
#include "base/wipe.h"
#include "fleet/targets.h"

namespace wlctrace {

namespace {

// As spaceAtStart, on the reader's next bytes.
size_t spaceAhead(InputReader& in) {
  char bytes[3];
  size_t have = 0;
  for (; have < 3; ++have) {
    auto c = in.peekAt(have);
    if (!c || (have > 0 && *c == '\n')) break;  // never wait on the next line
    bytes[have] = static_cast<char>(*c);
    // An ASCII byte is a whole character, so nothing beyond it is peeked, which could wait for
    // input; a space outside ASCII takes up to three bytes in UTF-8.
    if (have == 0 && *c < 0x80) {
      have = 1;
      break;
    }
  }
  return spaceAtStart(std::string_view(bytes, have));
}

}  // namespace

std::optional<int64_t> parseWholeNumber(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // A lone sign ends here too, so "-" is no number rather than 0.
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value than the positive.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The division rounds toward zero, which makes the test exact: with value -922337203685477580
    // a next digit 8 reaches kMin and passes, while for 9 the bound is -922337203685477579 and the
    // text is refused before the multiplication can overflow.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // Without a minus sign this is 9223372036854775808, one more than int64 holds, and negating it
  // would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<int64_t> scanMonitorTime(InputReader& in) {
  for (;;) {
    auto c = in.peekAt();
    if (!c || *c == '\n') return std::nullopt;  // the scan never reads into the next line
    const size_t n = spaceAhead(in);
    if (n == 0) break;
    in.skip(n);
  }
  // The sign and the digits that follow it are taken; what comes after them stays unread.
  std::string number;
  if (auto c = in.peekAt(); c && (*c == '+' || *c == '-')) {
    number += static_cast<char>(*c);
    in.skip();
  }
  // A digit is peeked before it is skipped, so " +15s" gives 15 and leaves "s"; a run of digits
  // too long for int64 is still consumed whole.
  for (auto c = in.peekAt(); c && *c >= '0' && *c <= '9'; c = in.peekAt()) {
    number += static_cast<char>(*c);
    in.skip();
  }
  return parseWholeNumber(number);
}

Result<OperatorAnswers> runPrompts(InputReader& in, std::ostream& out,
                                   const std::function<std::string()>& read_password,
                                   const PresetAnswers& preset) {
  auto missing = [&](const char* what, const char* option) {
    return Error{std::string("standard input ended before ") + what + " was given: give " + option};
  };
  // The order of the two tests matters: peekAt may wait for input, so an interactive run must not
  // reach it before its prompt is shown.
  auto ended = [&] { return preset.failWhenMissing && !in.peekAt().has_value(); };
  OperatorAnswers p;
  // A line answer: the preset one, or the prompt and the next line of input.
  auto ask = [&](const std::optional<std::string>& given, const char* prompt, std::string* answer) {
    if (given) {
      *answer = *given;
      return true;
    }
    if (ended()) return false;
    out << prompt << std::flush;
    *answer = trim(in.readLine());
    return true;
  };
  // Why one of `names`, which go into controller commands, cannot: an option that gives one is
  // refused, a typed one asked again.
  auto unfit = [](const std::vector<std::string>& names, bool path) -> std::optional<std::string> {
    for (const std::string& name : names) {
      if (auto why = unfitForCommand(name, path)) return why;
    }
    return std::nullopt;
  };
  auto again = [&](const char* what, const std::string& why) {
    out << what << " cannot be used: " << why << '\n' << std::flush;
  };
  for (;;) {
    if (!ask(preset.wlcHost, "Enter WLC IP or hostname: ", &p.wlcHost)) {
      return missing("the controller", "--wlc");
    }
    const auto why = unfit(controllerList(p.wlcHost), false);
    if (!why) break;
    // A preset answer would come back unchanged from ask, so looping on it would never end.
    if (preset.wlcHost) return Error{"--wlc: " + *why};
    again("The controller's name", *why);
  }
  if (!ask(preset.user, "Enter username: ", &p.user)) return missing("the user name", "--user");
  // A preset password wins even when none is wanted.
  if (preset.password) {
    p.password = *preset.password;
  } else if (!preset.passwordWanted) {
    p.passwordGiven = false;
  } else if (preset.failWhenMissing) {
    return Error{
        "the password is read from a terminal, and standard input is not one: give "
        "--password-file or --credential"};
  } else {
    out << "Enter password: " << std::flush;
    std::string typed = read_password();
    out << '\n' << std::flush;
    p.password = trim(typed);
    // p.password has its own copy by now; the untrimmed one must not linger in memory.
    wipe(typed);
  }
  p.controllers = controllerList(p.wlcHost);
  // An option's list with no entry (",") is an empty value: refused as one, not dialled.
  if (preset.wlcHost && p.controllers == std::vector<std::string>{""}) {
    return Error{"--wlc needs a value: its list names no controller"};
  }
  // Clashing names end the dialogue even when typed, unlike an unfit name; only the "--wlc: "
  // prefix depends on where they came from.
  if (auto shared = sharedFileNames(p.controllers)) {
    return Error{std::string(preset.wlcHost ? "--wlc: " : "") + "the controllers \"" +
                 shared->first + "\" and \"" + shared->second +
                 "\" would write the same local files (a controller's name in them is \"" +
                 controllerInName(shared->first) + "\")"};
  }
  for (;;) {
    if (!ask(preset.mac, "Enter MAC address (format xxxx.xxxx.xxxx): ", &p.mac)) {
      return missing("the MAC address", "--mac");
    }
    auto clients = clientList(p.mac);
    if (preset.mac && clients.ok() && clients.value() == std::vector<std::string>{""}) {
      return Error{"--mac needs a value: its list names no client"};
    }
    if (clients.ok()) {
      const auto why = unfit(clients.value(), false);
      if (!why) {
        p.clients = std::move(clients).value();
        break;
      }
      if (preset.mac) return Error{"--mac: " + *why};
      again("The MAC address", *why);
      continue;
    }
    if (preset.mac) return Error{"--mac: " + clients.error().text};
    out << clients.error().text << '\n' << std::flush;
  }
  for (;;) {
    if (!ask(preset.filename,
             "Enter file name to save trace (e.g. 1c2f.a261.d2d6-test.txt): ", &p.filename)) {
      return missing("the file name", "--file");
    }
    const auto why = unfit({p.filename}, true);
    if (!why) break;
    if (preset.filename) return Error{"--file: " + *why};
    again("The file name", *why);
  }
  if (preset.monitorTime) {
    p.monitorTime = *preset.monitorTime;
  } else {
    // This answer bypasses ask, which would consume the whole line, so the end of input is tested
    // here.
    if (ended()) return missing("the monitor time", "--monitor-time");
    out << "Enter monitor time interval in seconds: " << std::flush;
    // Text with no readable number, such as "abc", counts as 0 and is not asked again.
    p.monitorTime = scanMonitorTime(in).value_or(0);
  }
  return p;
}

}  // namespace wlctrace
