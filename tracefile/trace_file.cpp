#include "tracefile/trace_file.h"

#include <memory>
#include <optional>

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

namespace {

// One download's local side: the file, the bytes gathered for it, and its failure.
class Fetch {
 public:
  Fetch(controller::Connection& client, const std::string& local_path,
        const std::string& remote = {}, bool recovery = false, DiskRoom* room = nullptr)
      : file_(local_path, {client.holdingWaiter(), client.stallLimit()}),
        local_path_(local_path),
        room_(room) {
    if (recovery) missing_ = "%Error opening flash:/" + remote + " (No such file or directory)";
    // The display's pieces (an SSH packet's worth each, 32 KiB at most) go out in one write per
    // event-loop round (a round reads 256 KiB at most): a system call for each piece cost more
    // than the copy. The writes happen between rounds, never inside the SSH library's callbacks,
    // since a write may wait in the loop.
    pending_.reserve(256 * 1024);
    sink_ = [this](std::string_view bytes) {
      if (local_ || no_room_) return false;
      pending_.append(bytes);
      received_ += bytes.size();
      return true;
    };
  }
  const controller::OutputSink& sink() const { return sink_; }
  uint64_t received() const { return received_; }
  void flush() {
    if (holding()) return;
    if (!local_ && !no_room_ && !pending_.empty()) {
      if (room_ != nullptr && !room_->keepsFloor(local_path_, written_ + pending_.size())) {
        no_room_ = true;
      } else {
        local_ = file_.append(pending_);
        written_ += pending_.size();
      }
    }
    pending_.clear();
  }
  // The download's end, once the display's run has ended with `run` (its channel closed): prints
  // the failure, if any.
  Download finish(const Status& run, std::ostream& out) {
    if (run.ok() && holding() && (pending_ == missing_ + "\n" || pending_ == missing_ + "\r\n")) {
      return Download::kNoFile;
    }
    missing_.clear();
    if (run.ok()) flush();
    if (no_room_) {
      file_.abandon();
      return Download::kNoRoom;
    }
    if (local_) {
      printAppendFailure(out, *local_);
      return Download::kLocalFailure;
    }
    if (!run.ok()) {
      file_.abandon();
      printWithCause(out, "Failed to download file: ", run.error().text);
      return Download::kDisplayFailed;
    }
    if (!file_.opened()) return Download::kEmpty;
    if (auto failure = file_.commit()) {
      printAppendFailure(out, *failure);
      return Download::kLocalFailure;
    }
    return Download::kAppended;
  }

 private:
  AppendingFile file_;
  const std::string local_path_;
  DiskRoom* room_;
  uint64_t written_ = 0;
  bool no_room_ = false;
  std::optional<AppendFailure> local_;
  std::string pending_;
  uint64_t received_ = 0;
  controller::OutputSink sink_;
  // A recovery's answer for a missing file, held back while what came could still be it; cleared
  // once it cannot.
  std::string missing_;

  bool holding() {
    if (missing_.empty()) return false;
    const size_t n = pending_.size();
    const std::string_view sent(pending_);
    // The answer, then "\n" or "\r\n".
    if (n <= missing_.size()) {
      if (std::string_view(missing_).substr(0, n) == sent) return true;
    } else if (sent.substr(0, missing_.size()) == missing_) {
      const std::string_view end = sent.substr(missing_.size());
      if (end == "\n" || end == "\r" || end == "\r\n") return true;
    }
    missing_.clear();
    return false;
  }
};

}  // namespace

Download downloadFileTo(controller::Connection& client, const std::string& filename,
                        const std::string& local_path, std::ostream& out,
                        const controller::Progress& progress, uint64_t* bytes, bool recovery,
                        DiskRoom* room) {
  auto opened = client.openSession();
  if (!opened.ok()) {
    printWithCause(out, "Failed to create session for download: ", opened.error().text);
    return Download::kNoSession;
  }
  controller::Channel session = std::move(opened).value();
  // A FIFO whose reader is slow or not there yet is waited for in the loop: the other connection
  // is serviced meanwhile, and this one held back.
  Fetch fetch(client, local_path, filename, recovery, room);
  const controller::Progress each_round = [&](uint64_t received) {
    fetch.flush();
    if (progress) progress(received);
  };
  controller::RunOutput run =
      session.runStreamed("more flash:/" + filename, fetch.sink(), each_round);
  (void)session.close();
  if (bytes != nullptr) *bytes = fetch.received();
  return fetch.finish(run.status, out);
}

void downloadFiles(controller::Connection& client, const std::vector<FileToFetch>& files,
                   std::ostream& out, const FetchHooks& hooks) {
  std::vector<controller::StreamedCommand> commands;
  std::vector<std::unique_ptr<Fetch>> fetches(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Each sink reaches its download's local side once the download has started.
    commands.push_back({"more flash:/" + files[i].remote, [&fetches, i](std::string_view bytes) {
                          return fetches[i]->sink()(bytes);
                        }});
  }
  uint64_t done_bytes = 0;  // of the downloads that have ended
  controller::TogetherHooks together;
  together.may_start = hooks.may_start;
  together.done_one = hooks.done_one;
  together.started = [&](size_t i) {
    fetches[i] = std::make_unique<Fetch>(client, files[i].local, files[i].remote, files[i].recovery,
                                         hooks.room);
    if (hooks.started) hooks.started(i);
  };
  together.each_round = [&] {
    uint64_t received = done_bytes;
    for (auto& f : fetches) {
      if (!f) continue;
      f->flush();
      received += f->received();
    }
    if (hooks.progress) hooks.progress(received);
  };
  together.ended = [&](size_t i, bool opened, controller::RunOutput run) {
    Download outcome = Download::kNoSession;
    uint64_t received = 0;
    if (!opened) {
      printWithCause(out, "Failed to create session for download: ", run.status.error().text);
    } else {
      outcome = fetches[i]->finish(run.status, out);
      received = fetches[i]->received();
      done_bytes += received;
      fetches[i].reset();
    }
    if (hooks.ended) hooks.ended(i, outcome, received);
  };
  client.runStreamedTogether(commands, kDownloadsPerConnection, together);
}

bool deleteFile(controller::Connection& client, const std::string& filename, std::ostream& out,
                bool name_file) {
  auto opened = client.openSession();
  if (!opened.ok()) {
    printWithCause(out, "Failed to create session for delete: ", opened.error().text);
    return false;
  }
  controller::Channel session = std::move(opened).value();
  // The confirmation goes out as soon as the controller accepts the command, without waiting for
  // its prompt, and then the command's input ends.
  controller::RunOutput run = session.runWithInput("delete flash:/" + filename, "y\n");
  const bool deleted = run.status.ok();
  if (!deleted) {
    printWithCause(out, "Failed to delete file: ", run.status.error().text);
  } else {
    const std::string label =
        name_file ? "Delete output (flash:/" + filename + "):" : std::string("Delete output:");
    printWithCause(out, label, run.output ? run.output->toString() : std::string());
  }
  (void)session.close();
  return deleted;
}

}  // namespace wlctrace::tracefile
