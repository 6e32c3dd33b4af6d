#include "app/backend.h"

#include "tracefile/trace_file.h"

namespace wlctrace {

namespace {

struct ConnectionLink : TraceBackend::Link {
  explicit ConnectionLink(controller::Connection c) : connection(std::move(c)) {}
  controller::Connection connection;
};

struct ChannelSession : TraceBackend::Session {
  explicit ChannelSession(controller::Channel c) : channel(std::move(c)) {}
  controller::Channel channel;
};

controller::Connection& connectionOf(TraceBackend::Link& link) {
  return static_cast<ConnectionLink&>(link).connection;
}

}  // namespace

Result<std::unique_ptr<TraceBackend::Link>> ControllerBackend::connect(const SessionParams& p) {
  auto c = controller::connectToWLC(p.wlcHost, p.user, p.password, options_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<Link>(std::make_unique<ConnectionLink>(std::move(c).value()));
}

Result<std::unique_ptr<TraceBackend::Session>> ControllerBackend::openSession(Link& link) {
  auto ch = connectionOf(link).openSession();
  if (!ch.ok()) return ch.error();
  return std::unique_ptr<Session>(std::make_unique<ChannelSession>(std::move(ch).value()));
}

Status ControllerBackend::runPlain(Session& session, const std::string& cmd) {
  return static_cast<ChannelSession&>(session).channel.runPlain(cmd);
}

std::optional<OutputBuffer> ControllerBackend::downloadFile(Link& link, const std::string& filename) {
  return tracefile::downloadFile(connectionOf(link), filename, out_);
}

bool ControllerBackend::appendToFile(const std::string& filename, const OutputBuffer& content) {
  return tracefile::appendToFile(filename, content, out_);
}

void ControllerBackend::deleteFile(Link& link, const std::string& filename) {
  tracefile::deleteFile(connectionOf(link), filename, out_);
}

}  // namespace wlctrace
