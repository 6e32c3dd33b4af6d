/*
 * Turns the operator's typed answers into lists of controllers and clients, and works out the file
 * names for each client's trace on a controller. An answer is split at commas, then repeats are
 * dropped by a comparison key, while the kept entry retains its own spelling. clientTraces depends
 * on the check in clientList: with several clients it puts each one's hex digits into the names
 * without testing them again. The functions share no state.
 */
#include "fleet/targets.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "tracefile/segments.h"

namespace wlctrace {

using tracefile::stemAndExtension;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// and a byte above 0x7F can be one.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// A client compared with another: without separators and case.
std::string clientKey(std::string_view mac) {
  std::string key;
  for (const char c : mac) {
    if (c != ':' && c != '-' && c != '.') key.push_back(lower(c));
  }
  return key;
}

// The first spelling wins and the order stays. The key is taken before the entry is moved from;
// the search is linear, so the cost grows with the square of the list.
template <typename Key>
std::vector<std::string> firstOfEach(std::vector<std::string> entries, Key key) {
  std::vector<std::string> kept;
  std::vector<std::string> keys;
  for (std::string& e : entries) {
    std::string k = key(e);
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(std::move(k));
    kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace

std::vector<std::string> splitList(std::string_view answer) {
  if (answer.find(',') == std::string_view::npos) return {std::string(answer)};
  std::vector<std::string> entries;
  for (;;) {
    const size_t comma = answer.find(',');
    entries.push_back(trim(answer.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    answer.remove_prefix(comma + 1);
  }
  // Blank entries go, so "a,,b" gives two. An answer such as "," would leave nothing, so one empty
  // entry is put back and the result always has at least one.
  std::erase(entries, std::string());
  if (entries.empty()) entries.emplace_back();
  return entries;
}

std::string controllerKey(std::string_view controller) {
  std::string key;
  for (const char c : controller) {
    if (c != '[' && c != ']') key.push_back(lower(c));
  }
  return key;
}

std::vector<std::string> controllerList(std::string_view answer) {
  return firstOfEach(splitList(answer), controllerKey);
}

std::optional<std::pair<std::string, std::string>> sharedFileNames(
    const std::vector<std::string>& controllers) {
  for (size_t i = 0; i < controllers.size(); ++i) {
    for (size_t j = i + 1; j < controllers.size(); ++j) {
      // Compared without case: Windows' file names are.
      if (lowerCase(controllerInName(controllers[i])) ==
          lowerCase(controllerInName(controllers[j]))) {
        return std::make_pair(controllers[i], controllers[j]);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> macDigits(std::string_view mac) {
  std::string digits = clientKey(mac);
  if (digits.size() != 12 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::nullopt;
  }
  return digits;
}

std::string macLabel(std::string_view mac) { return macDigits(mac).value_or(std::string(mac)); }

Result<std::vector<std::string>> clientList(std::string_view answer) {
  std::vector<std::string> clients = firstOfEach(splitList(answer), clientKey);
  // A single client passes unchecked, whatever was typed; clientTraces then leaves it out of the
  // file names.
  if (clients.size() > 1) {
    for (const std::string& c : clients) {
      if (!macDigits(c)) {
        return Error{"\"" + c +
                     "\" is not a MAC address: with several clients, each needs 12 hex digits "
                     "(separated by ':', '-' or '.' or not at all)"};
      }
    }
  }
  return clients;
}

std::string controllerInName(std::string_view controller) {
  std::string name;
  for (const char c : controller) {
    if (c == '[' || c == ']') continue;
    // Each forbidden character gives its own '-': "[fe80::1]" becomes "fe80--1".
    const bool forbidden = std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    name.push_back(forbidden ? '-' : c);
  }
  return name;
}

std::vector<ClientTrace> clientTraces(const std::string& file, const std::string& controller,
                                      bool several_controllers,
                                      const std::vector<std::string>& clients) {
  const auto [stem, ext] = stemAndExtension(file);
  std::string w;  // "-<w>" with several controllers
  if (several_controllers) w.append(1, '-').append(controllerInName(controller));
  std::vector<ClientTrace> traces;
  for (const std::string& mac : clients) {
    ClientTrace t;
    t.mac = mac;
    // For "run.pcap" on "WLC1", one of several controllers, the remote name stays "run.pcap" and
    // the local one is "run-WLC1.pcap".
    if (clients.size() == 1) {
      t.remote = file;
      t.local = several_controllers ? stem + w + ext : file;
    } else {
      // The dereference needs a client that macDigits accepts, which clientList ensures when there
      // are several.
      const std::string m = std::string(1, '-').append(*macDigits(mac));
      t.remote = stem + m + ext;
      t.local = stem + w + m + ext;
    }
    traces.push_back(std::move(t));
  }
  return traces;
}

}  // namespace wlctrace
