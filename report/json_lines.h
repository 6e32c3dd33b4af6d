// --log-format json: every message the program prints becomes one JSON object on a line of its own
// (a message of several lines, such as a delete's reply, is one object): "time", "controller" (when
// it belongs to one), "mac" (when it concerns one client), "iteration", "event" and "message", the
// text format's message without prefix or time stamp.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace wlctrace::report {

// A client as the messages name it: the MAC as typed, the label (as the metrics' `mac`), and the
// file the controller records its trace into.
struct JsonClient {
  std::string typed;
  std::string label;
  std::string remote;
};

// Whose messages a stream carries: a controller's cycle (with its clients), or none.
struct JsonSource {
  std::string controller;
  std::vector<JsonClient> clients;
};

// `s` as the inside of a JSON string: " and \ escaped, C0 controls, DEL and C1 controls as \u
// escapes (\n, \r, \t as such), invalid UTF-8 replaced by U+FFFD (each maximal ill-formed part).
std::string jsonString(std::string_view s);

// The event of a message, by its text ("iteration_started", "trace_saved", ...); "message" for
// one of no kind known.
std::string eventOf(std::string_view message);

// The object of one message, without its line end; `iteration` 0: none.
std::string jsonLine(const std::string& time, const JsonSource& source, int64_t iteration,
                     std::string_view message);

// A stream whose every message (what is written up to a flush, its last line end left out) goes to
// `write` as one JSON line, with its line end. What is left without a flush goes when it goes.
class JsonLines : public std::ostream {
 public:
  JsonLines(std::function<void(const std::string& line)> write, JsonSource source,
            std::function<std::string()> now = {});
  ~JsonLines() override;

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(std::function<void(const std::string&)> write, JsonSource source,
           std::function<std::string()> now)
        : write_(std::move(write)), source_(std::move(source)), now_(std::move(now)) {}
    void emit();

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    std::function<void(const std::string&)> write_;
    JsonSource source_;
    std::function<std::string()> now_;
    std::string pending_;
    int64_t iteration_ = 0;
  };
  Buffer buffer_;
};

}  // namespace wlctrace::report
