#include "app/backend.h"

#include "tracefile/trace_file.h"

namespace wlctrace {

namespace {

class RealChannel : public TraceBackend::Channel {
 public:
  explicit RealChannel(controller::Channel c) : channel_(std::move(c)) {}
  Status runPlain(const std::string& cmd) override { return channel_.runPlain(cmd); }

 private:
  controller::Channel channel_;
};

class RealConnection : public TraceBackend::Connection {
 public:
  RealConnection(controller::Connection c, std::ostream& out)
      : connection_(std::move(c)), out_(out) {}

  Result<std::unique_ptr<TraceBackend::Channel>> openSession() override {
    auto ch = connection_.openSession();
    if (!ch.ok()) return ch.error();
    return std::unique_ptr<TraceBackend::Channel>(
        std::make_unique<RealChannel>(std::move(ch).value()));
  }
  std::optional<OutputBuffer> downloadFile(const std::string& filename) override {
    return tracefile::downloadFile(connection_, filename, out_);
  }
  void deleteFile(const std::string& filename) override {
    tracefile::deleteFile(connection_, filename, out_);
  }

 private:
  controller::Connection connection_;
  std::ostream& out_;
};

}  // namespace

Result<std::unique_ptr<TraceBackend::Connection>> ControllerBackend::connect(
    const OperatorAnswers& a) {
  auto c = controller::connectToWLC(loop_, a.wlcHost, a.user, a.password, options_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<Connection>(std::make_unique<RealConnection>(std::move(c).value(), out_));
}

bool ControllerBackend::appendToFile(const std::string& filename, const OutputBuffer& content) {
  return tracefile::appendToFile(filename, content, out_);
}

}  // namespace wlctrace
