#include "tracefile/trace_file.h"

#include "base/print.h"
#include "platform/file.h"

namespace wlctrace::tracefile {

std::optional<OutputBuffer> downloadFile(controller::Connection& client,
                                         const std::string& filename, std::ostream& out,
                                         const controller::Progress& progress) {
  auto opened = client.openSession();
  if (!opened.ok()) {
    printWithCause(out, "Failed to create session for download: ", opened.error().text);
    return std::nullopt;
  }
  controller::Channel session = std::move(opened).value();
  controller::RunOutput run = session.runCombined("more flash:/" + filename, progress);
  if (!run.status.ok()) {
    printWithCause(out, "Failed to download file: ", run.status.error().text);
    (void)session.close();
    return std::nullopt;
  }
  (void)session.close();
  return std::move(run.output);
}

bool appendToFile(const std::string& filename, const OutputBuffer& content, std::ostream& out) {
  const auto failure = appendPieces(filename, content.pieces());
  if (!failure) return true;
  printWithCause(out,
                 failure->stage == AppendFailure::kOpen ? "Failed to open local file for append: "
                                                        : "Failed to append to local file: ",
                 failure->error.text);
  return false;
}

void deleteFile(controller::Connection& client, const std::string& filename, std::ostream& out) {
  auto opened = client.openSession();
  if (!opened.ok()) {
    printWithCause(out, "Failed to create session for delete: ", opened.error().text);
    return;
  }
  controller::Channel session = std::move(opened).value();
  // The confirmation goes out as soon as the controller accepts the command, without waiting for
  // its prompt, and then the command's input ends.
  controller::RunOutput run = session.runWithInput("delete flash:/" + filename, "y\n");
  if (!run.status.ok()) {
    printWithCause(out, "Failed to delete file: ", run.status.error().text);
  } else {
    printWithCause(out, "Delete output:", run.output ? run.output->toString() : std::string());
  }
  (void)session.close();
}

}  // namespace wlctrace::tracefile
