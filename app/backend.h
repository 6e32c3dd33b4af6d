// The cycle's backend on the real controller connection and the trace file operations.
#pragma once

#include <ostream>

#include "app/cycle.h"
#include "controller/connection.h"

namespace wlctrace {

class ControllerBackend : public TraceBackend {
 public:
  ControllerBackend(controller::ConnectOptions options, std::ostream& out)
      : options_(std::move(options)), out_(out) {}

  Result<std::unique_ptr<Link>> connect(const SessionParams& params) override;
  Result<std::unique_ptr<Session>> openSession(Link& link) override;
  Status runPlain(Session& session, const std::string& cmd) override;
  std::optional<OutputBuffer> downloadFile(Link& link, const std::string& filename) override;
  bool appendToFile(const std::string& filename, const OutputBuffer& content) override;
  void deleteFile(Link& link, const std::string& filename) override;

 private:
  controller::ConnectOptions options_;
  std::ostream& out_;
};

}  // namespace wlctrace
