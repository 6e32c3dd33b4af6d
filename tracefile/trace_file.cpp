#include "tracefile/trace_file.h"

#include "base/print.h"
#include "platform/file.h"

namespace wlctrace::tracefile {

namespace {

void printAppendFailure(std::ostream& out, const AppendFailure& failure) {
  printWithCause(out,
                 failure.stage == AppendFailure::kOpen ? "Failed to open local file for append: "
                                                       : "Failed to append to local file: ",
                 failure.error.text);
}

}  // namespace

Download downloadFile(controller::Connection& client, const std::string& filename,
                      std::ostream& out, const controller::Progress& progress) {
  return downloadFileTo(client, filename, filename, out, progress);
}

Download downloadFileTo(controller::Connection& client, const std::string& filename,
                        const std::string& local_path, std::ostream& out,
                        const controller::Progress& progress) {
  auto opened = client.openSession();
  if (!opened.ok()) {
    printWithCause(out, "Failed to create session for download: ", opened.error().text);
    return Download::kDisplayFailed;
  }
  controller::Channel session = std::move(opened).value();
  // A FIFO whose reader is slow or not there yet is waited for in the loop: the other connection
  // is serviced meanwhile, and this one held back.
  AppendingFile file(local_path, {client.holdingWaiter(), client.stallLimit()});
  std::optional<AppendFailure> local;
  // The display's pieces (an SSH packet's worth each, 32 KiB at most) go out in one write per
  // event-loop round (a round reads 256 KiB at most): a system call for each piece cost more than
  // the copy. The writes happen between rounds, never inside the SSH library's callbacks, since a
  // write may wait in the loop.
  std::string pending;
  pending.reserve(256 * 1024);
  const auto flush = [&] {
    if (!local && !pending.empty()) local = file.append(pending);
    pending.clear();
    return !local;
  };
  const controller::OutputSink sink = [&](std::string_view bytes) {
    if (local) return false;
    pending.append(bytes);
    return true;
  };
  const controller::Progress each_round = [&](uint64_t received) {
    flush();
    if (progress) progress(received);
  };
  controller::RunOutput run = session.runStreamed("more flash:/" + filename, sink, each_round);
  if (run.status.ok()) flush();
  (void)session.close();
  if (local) {
    printAppendFailure(out, *local);
    return Download::kLocalFailure;
  }
  if (!run.status.ok()) {
    file.abandon();
    printWithCause(out, "Failed to download file: ", run.status.error().text);
    return Download::kDisplayFailed;
  }
  if (!file.opened()) return Download::kEmpty;
  if (auto failure = file.commit()) {
    printAppendFailure(out, *failure);
    return Download::kLocalFailure;
  }
  return Download::kAppended;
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
