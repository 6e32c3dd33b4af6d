// The endless trace cycle, over a seam that stands for the controller and the file phase.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/prompts.h"
#include "controller/output_buffer.h"
#include "platform/result.h"
#include "platform/sleeper.h"

namespace wlctrace {

using controller::OutputBuffer;

// What one iteration needs of the controller and the local file. Destroying a Link closes that
// connection; destroying a Session closes that channel.
class TraceBackend {
 public:
  class Link {
   public:
    virtual ~Link() = default;
  };
  class Session {
   public:
    virtual ~Session() = default;
  };
  virtual ~TraceBackend() = default;

  virtual Result<std::unique_ptr<Link>> connect(const SessionParams& params) = 0;
  virtual Result<std::unique_ptr<Session>> openSession(Link& link) = 0;
  virtual Status runPlain(Session& session, const std::string& cmd) = 0;
  // The file phase's operations print their own lines.
  virtual std::optional<OutputBuffer> downloadFile(Link& link, const std::string& filename) = 0;
  virtual bool appendToFile(const std::string& filename, const OutputBuffer& content) = 0;
  virtual void deleteFile(Link& link, const std::string& filename) = 0;
};

// "debug wireless mac <mac> to-file flash:/<filename> level debug monitor-time <n>"
std::string traceCommand(const SessionParams& params);

// Runs iterations until the process ends, or `max_iterations` when given (tests, soak).
// Every line goes to `out` at once; every pause goes through `sleeper`.
void runCycle(const SessionParams& params, TraceBackend& backend, Sleeper& sleeper,
              std::ostream& out, std::optional<int64_t> max_iterations = std::nullopt);

}  // namespace wlctrace
