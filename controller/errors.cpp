/*
 * Rewrites libssh error texts and a command's exit report into the wording shown to the operator,
 * by matching fixed phrases in the text. Handshake texts are tried against one pattern after
 * another, and a failed algorithm negotiation goes on to a helper that takes libssh's two lists
 * apart. A channel-open text that lacks the expected form falls back to the handshake mapping.
 * Text that no pattern fits comes back unchanged, so the cause is not lost. The functions keep no
 * state between calls.
 */
#include "controller/errors.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace wlctrace::controller {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of `s`, so a text shorter than the prefix just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// "a,b,c" -> "[a b c]"
std::string bracketList(std::string_view commas) {
  std::string out = "[";
  for (char c : commas) out += c == ',' ? ' ' : c;
  return out + "]";
}

std::string mapNoCommonAlgorithm(std::string_view text) {
  // "kex error : no match for method <what>: server [<list>], client [<list>]"
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWhat = {{
      {"kex algos", "key exchange"},
      {"server host key algo", "host key"},
      {"encryption client->server", "client to server cipher"},
      {"encryption server->client", "server to client cipher"},
      {"mac algo client->server", "client to server MAC"},
      {"mac algo server->client", "server to client MAC"},
      {"compression algo client->server", "client to server compression"},
      {"compression algo server->client", "server to client compression"},
  }};
  constexpr std::string_view kMarker = "no match for method ";
  // Each search starts where the one before it matched. A miss gives npos, from which the next
  // search also finds nothing, so the test below catches a missing part before any offset is used.
  const size_t at = text.find(kMarker);
  const size_t colon = text.find(": server [", at);
  const size_t client = text.find("], client [", colon);
  if (at == std::string_view::npos || colon == std::string_view::npos ||
      client == std::string_view::npos || text.back() != ']') {
    return std::string(text);
  }
  const std::string_view method = text.substr(at + kMarker.size(), colon - at - kMarker.size());
  // 10 and 11 are the lengths of ": server [" and "], client ["; the 12 also drops the closing
  // bracket that the test above made sure of.
  std::string_view server = text.substr(colon + 10, client - colon - 10);
  std::string ours(text.substr(client + 11, text.size() - client - 12));
  // A method missing from the table keeps libssh's own name.
  std::string what(method);
  for (const auto& [libssh, name] : kWhat) {
    if (method == libssh) what = name;
  }
  if (what == "key exchange") {
    for (std::string_view m : {"ext-info-c", "kex-strict-c-v00@openssh.com"}) {
      if (ours.find(m) == std::string::npos) ours.append(",").append(m);
    }
  }
  return "ssh: no common algorithm for " + what + "; we offered: " + bracketList(ours) +
         ", peer offered: " + bracketList(server);
}

}  // namespace

std::string mapHandshakeError(const std::string& text) {
  constexpr std::string_view kDisconnect = "Received SSH_MSG_DISCONNECT: ";
  if (startsWith(text, kDisconnect)) {
    const std::string rest = text.substr(kDisconnect.size());
    // "2:Bad packet" becomes "ssh: disconnect, reason 2: Bad packet"; without a colon the text
    // goes on to the tests below.
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      return "ssh: disconnect, reason " + rest.substr(0, colon) + ": " + rest.substr(colon + 1);
    }
  }
  if (text.find("no match for method") != std::string::npos) return mapNoCommonAlgorithm(text);
  // "Success": libssh saw the socket end without an error code.
  if (text == "Socket error: disconnected" || text == "Socket error: Success" || text.empty()) {
    return "EOF";
  }
  // Must follow the exact matches above, which share this prefix and would otherwise never become
  // "EOF".
  if (startsWith(text, "Socket error: ")) return "read tcp: " + text.substr(14);
  if (text.find("too large banner") != std::string::npos) {
    return "ssh: overflow reading version string";
  }
  return text;
}

std::string mapChannelOpenError(const std::string& text) {
  // "Channel opening failure: channel 43 error (4) too many sessions"
  const size_t open = text.find("error (");
  if (!startsWith(text, "Channel opening failure") || open == std::string::npos) {
    // A channel open can also fail because the connection ended, which leaves a session error here
    // instead of a refusal.
    return mapHandshakeError(text);
  }
  const size_t close = text.find(')', open);
  if (close == std::string::npos) return text;
  // atoi stops at the parenthesis; text that is not a number gives 0, shown as "unknown reason 0".
  const int code = std::atoi(text.c_str() + open + 7);
  std::string message = text.substr(close + 1);
  if (!message.empty() && message[0] == ' ') message.erase(0, 1);
  std::string reason;
  switch (code) {
    case 1: reason = "administratively prohibited"; break;
    case 2: reason = "connect failed"; break;
    case 3: reason = "unknown channel type"; break;
    case 4: reason = "resource shortage"; break;
    default: reason = "unknown reason " + std::to_string(code);
  }
  return "ssh: rejected: " + reason + " (" + message + ")";
}

Status exitResult(std::optional<uint32_t> status, const std::optional<ExitSignal>& signal) {
  static constexpr std::array<std::pair<std::string_view, int>, 11> kSignals = {{
      {"HUP", 1}, {"INT", 2}, {"QUIT", 3}, {"ILL", 4}, {"ABRT", 6}, {"FPE", 8},
      {"KILL", 9}, {"SEGV", 11}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  }};
  // Status 0 is success even if a signal was reported too.
  if (status && *status == 0) return Status::Ok();
  if (!status && !signal) return Error{kMissingExitReport};
  uint64_t shown = 0;
  if (status) {
    shown = *status;
  } else {
    // With a signal alone the status is 128 plus its number, so TERM gives 143; a name not in the
    // table leaves 128.
    shown = 128;
    for (const auto& [name, number] : kSignals) {
      if (signal->name == name) shown += number;
    }
  }
  std::string text = "Process exited with status " + std::to_string(shown);
  if (signal) {
    text += " from signal " + signal->name;
    if (!signal->message.empty()) text += ". Reason was: " + signal->message;
  }
  return Error{text};
}

}  // namespace wlctrace::controller
