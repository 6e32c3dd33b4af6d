/*
 * Reads the targets file and turns it into controllers with their clients, then into the file
 * names each client's trace uses. readTargetsBytes fetches the bytes under a size limit,
 * parseTargets checks them line by line, and targetTraces builds names from an accepted target.
 * Parsing is all or nothing: the first bad line ends it with an error, and no partial list comes
 * out. targetTraces relies on this and does not check the clients' digits again.
 */
#include "fleet/targets_file.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "platform/file.h"
#include "tracefile/segments.h"

namespace wlctrace {

namespace {

constexpr uint64_t kMostBytes = 16 << 20;

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return s;
}

// The words of a line, split at blanks and commas, without its comment.
std::vector<std::string> wordsOf(std::string_view line) {
  // Without a '#', find gives npos and the whole line stays. A '#' inside a word cuts it too:
  // "wlc1#old" leaves "wlc1".
  line = line.substr(0, line.find('#'));
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
    // '\r' counts as a blank because parseTargets cuts lines at '\n' alone; otherwise the last
    // word of a CRLF line would carry it.
    if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

Result<std::vector<Target>> parseTargets(std::string_view bytes, const std::string& name) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::vector<Target> targets;
  std::vector<std::string> keys;                  // of targets, by controllerKey
  std::vector<std::vector<std::string>> clients;  // their clients' digits
  int number = 0;
  while (!bytes.empty()) {
    ++number;
    const size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    // A last line without '\n' has end == npos, and npos + 1 wraps to 0: removing that many bytes
    // would loop forever.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    const std::vector<std::string> words = wordsOf(line);
    if (words.empty()) continue;
    const std::string where = name + " line " + std::to_string(number) + ": ";
    if (words.size() == 1) {
      return Error{where + "the controller \"" + words[0] + "\" has no client after it"};
    }
    if (const auto why = unfitForCommand(words[0])) {
      return Error{where + "the controller's name cannot be used: " + *why};
    }
    const std::string key = controllerKey(words[0]);
    // t indexes targets, keys and clients alike, so all three must grow together. For a new
    // controller t is the old size, which is the new element's index after the pushes.
    size_t t = std::find(keys.begin(), keys.end(), key) - keys.begin();
    if (t == keys.size()) {
      keys.push_back(key);
      targets.push_back({words[0], {}});
      clients.emplace_back();
    }
    for (size_t i = 1; i < words.size(); ++i) {
      const auto digits = macDigits(words[i]);
      if (!digits) {
        return Error{where + "\"" + words[i] +
                     "\" is not a MAC address: each client needs 12 hex digits (separated by ':', "
                     "'-' or '.' or not at all)"};
      }
      // "AA:BB:CC:00:11:22" after "aabbcc001122" is skipped, and the first spelling stays.
      if (std::find(clients[t].begin(), clients[t].end(), *digits) != clients[t].end()) continue;
      clients[t].push_back(*digits);
      targets[t].clients.push_back(words[i]);
    }
  }
  if (targets.empty()) return Error{name + " lists no controller"};
  std::vector<std::string> controllers;
  for (const Target& t : targets) controllers.push_back(t.controller);
  if (const auto shared = sharedFileNames(controllers)) {
    return Error{name + ": the controllers \"" + shared->first + "\" and \"" + shared->second +
                 "\" would write the same local files (a controller's name in them is \"" +
                 controllerInName(shared->first) + "\")"};
  }
  return targets;
}

Result<std::string> readTargetsBytes(const std::string& path) {
  ReadProblem problem = ReadProblem::kNone;
  auto bytes = readRegularFile(path, kMostBytes, &problem);
  if (!bytes.ok()) {
    const std::string why = problem == ReadProblem::kTooLarge
                                ? "it is too large (" + bytes.error().text + " bytes, " +
                                      std::to_string(kMostBytes) + " at most)"
                                : bytes.error().text;
    return Error{path + ": " + why};
  }
  return bytes;
}

std::vector<ClientTrace> targetTraces(const std::string& file, const Target& target) {
  const auto [stem, ext] = tracefile::stemAndExtension(file);
  // Lower case cannot make the names of two parsed targets collide, since parseTargets has already
  // compared them without case.
  const std::string w = lowerCase(controllerInName(target.controller));
  std::vector<ClientTrace> traces;
  for (const std::string& mac : target.clients) {
    const std::string m = *macDigits(mac);
    traces.push_back({mac, stem + "-" + m + ext, stem + "-" + w + "-" + m + ext});
  }
  return traces;
}

}  // namespace wlctrace
