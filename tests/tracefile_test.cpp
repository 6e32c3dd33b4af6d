// The file phase over a real sshd: download, local append, remote deletion, and the cycle's file
// phase around them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/backend.h"
#include "app/cycle.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "support/test_sshd.h"
#include "tracefile/trace_file.h"

namespace wlctrace::tracefile {
namespace {

using testing::kPassword;
using testing::kUser;
using testing::TestSshd;

constexpr const char* kAddr = "127.0.0.3";

class NoSleep : public Sleeper {
 public:
  void sleepSeconds(int64_t) override {}
};

// A server, a logged-in connection and a scratch working directory for the local file.
class FilePhase : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wlctrace-local-XXXXXX";
    local_ = mkdtemp(tmpl);
    ASSERT_EQ(chdir(local_.c_str()), 0);
  }
  void TearDown() override {
    [[maybe_unused]] int rc = chdir("/");
    testing::run("rm -rf " + local_);
  }
  controller::Connection login() {
    auto c = controller::connectToWLC(testing::loop(), kAddr, kUser, kPassword,
                                      {sshd_.knownHosts(), {}});
    if (!c.ok()) throw std::runtime_error("login failed: " + c.error().text);
    return std::move(c).value();
  }
  // One whole iteration of the cycle on the real backend; returns its console lines.
  std::string cycleOnce(const std::string& filename, const controller::Limits& limits = {}) {
    std::ostringstream out;
    ControllerBackend backend(testing::loop(), {sshd_.knownHosts(), limits}, out);
    NoSleep sleeper;
    OperatorAnswers p{kAddr, kUser, kPassword, "aaaa.bbbb.cccc", filename, -15};
    runCycle(p, backend, sleeper, out, 1);
    return out.str();
  }
  std::string deleteStdin() const { return testing::readFile(sshd_.dir() + "/delete-stdin"); }

  TestSshd sshd_{kAddr};
  std::string local_;
};

const std::string kOddBytes = std::string("a\r\nb\0c\xff\xfe", 8) + "\xc3\xa9t\xc3\xa9\n\r";

TEST_F(FilePhase, TracesAppendBackToBackUnchanged) {
  auto c = login();
  testing::writeFile(sshd_.flash() + "/t.txt", kOddBytes);
  std::ostringstream out;
  EXPECT_EQ(downloadFile(c, "t.txt", out), Download::kAppended);
  testing::writeFile(sshd_.flash() + "/t.txt", "second, no line end");
  EXPECT_EQ(downloadFile(c, "t.txt", out), Download::kAppended);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(testing::readFile("t.txt"), kOddBytes + "second, no line end");
  struct stat st {};
  ASSERT_EQ(stat("t.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FilePhase, WholeIterationSavesAndDeletes) {
  testing::writeFile(sshd_.dir() + "/next-trace", kOddBytes);
  const std::string lines = cycleOnce("t.txt");
  EXPECT_EQ(lines,
            "Starting iteration 1\n"
            "Connected to WLC successfully\n"
            "Running command:  debug wireless mac aaaa.bbbb.cccc to-file flash:/t.txt level debug "
            "monitor-time -15\n"
            "Waiting for -15 seconds to complete trace...\n"
            "Downloading trace file from WLC...\n"
            "Trace file downloaded and appended successfully\n"
            "Deleting trace file from WLC...\n"
            "Delete output: Delete filename [t.txt]? \nDelete flash:/t.txt? [confirm]\n\n"
            "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n");
  EXPECT_EQ(testing::readFile("t.txt"), kOddBytes);
  EXPECT_NE(access((sshd_.flash() + "/t.txt").c_str(), F_OK), 0) << "deleted on the controller";
  // The delete's standard input: exactly "y\n", then its end.
  EXPECT_EQ(deleteStdin(), "790a\neof\n");
}

TEST_F(FilePhase, DisplayFailingAfterOutputAppendsNothingAndKeepsTheTrace) {
  sshd_.setMode("more", "partial-fail");
  const std::string lines = cycleOnce("t.txt");
  EXPECT_NE(lines.find("Downloading trace file from WLC...\n"
                       "Failed to download file:  Process exited with status 1\n"
                       "Failed to download trace file\n"
                       "Keeping trace file on WLC: download failed\n"
                       "Iteration 1 done. Press Ctrl+C to stop or wait for next iteration.\n"
                       "Trace file flash:/t.txt kept on WLC: not saved by the end of the run\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(access("t.txt", F_OK), 0);
  EXPECT_EQ(testing::readFile(sshd_.flash() + "/t.txt"), "trace of t.txt\n");
  EXPECT_EQ(sshd_.commands().find("delete"), std::string::npos) << sshd_.commands();
}

TEST_F(FilePhase, EmptyDisplayIsAbsentAndTouchesNoFile) {
  sshd_.setMode("more", "empty");
  auto c = login();
  std::ostringstream out;
  EXPECT_EQ(downloadFile(c, "t.txt", out), Download::kEmpty);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(access("t.txt", F_OK), 0);
}

TEST_F(FilePhase, MissingTraceWithStatusZeroIsAppendedLikeATrace) {
  sshd_.setMode("trace", "nofile");
  const std::string lines = cycleOnce("gone.txt");
  EXPECT_NE(lines.find("Trace file downloaded and appended successfully\n"), std::string::npos);
  EXPECT_EQ(testing::readFile("gone.txt"),
            "%Error opening flash:/gone.txt (No such file or directory)\n");
}

struct LocalFailure {
  const char* name;
  const char* filename;
  const char* setup;  // shell command in the working directory
  const char* line;
};

class LocalFileFails : public FilePhase, public ::testing::WithParamInterface<LocalFailure> {};

// A trace that could not be saved stays on the controller: it is the only copy.
TEST_P(LocalFileFails, KeepsTheTraceOnTheController) {
  const LocalFailure& tc = GetParam();
  if (*tc.setup != '\0') {
    ASSERT_EQ(testing::run(tc.setup), 0);
  }
  const std::string lines = cycleOnce(tc.filename);
  EXPECT_NE(lines.find(std::string(tc.line) + "\nKeeping trace file on WLC: local append failed\n"
                                              "Iteration 1 done."),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("appended successfully"), std::string::npos);
  EXPECT_EQ(lines.find("Deleting"), std::string::npos);
  EXPECT_EQ(sshd_.commands().find("delete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFileFails,
    ::testing::Values(
        LocalFailure{"Directory", "d", "mkdir d",
                     "Failed to open local file for append:  open d: is a directory"},
        LocalFailure{"MissingDirectory", "no/t.txt", "",
                     "Failed to open local file for append:  open no/t.txt: no such file or "
                     "directory"},
        LocalFailure{"EmptyName", "", "",
                     "Failed to open local file for append:  open : no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilePhase, ReadOnlyLocalFileFailsToOpen) {
  // Root writes read-only files anyway: the iteration runs in a child as the unprivileged test
  // user.
  testing::writeFile("ro.txt", "before");
  ASSERT_EQ(chmod("ro.txt", 0444), 0);
  ASSERT_EQ(chmod(local_.c_str(), 0755), 0);
  const testing::ChildResult child = testing::inChild(
      [&](std::string& text) {
        text = cycleOnce("ro.txt");
        return 0;
      },
      kUser);
  EXPECT_EQ(child.status, 0);
  const std::string& lines = child.text;
  EXPECT_NE(lines.find("Failed to open local file for append:  open ro.txt: permission denied\n"
                       "Keeping trace file on WLC: local append failed\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(testing::readFile("ro.txt"), "before");
}

// Every way the file phase can fail after the local file was opened: the file holds exactly what
// it held before (a file the download created is gone), the lines are those of a download that
// failed or of a local failure, and the trace stays on the controller.
struct Interrupted {
  const char* name;
  const char* mode;  // of the display on the controller
  size_t trace_size;
  rlim_t file_size_limit;  // RLIM_INFINITY for none
  const char* lines;       // what the file phase printed, from "Downloading" on; a prefix
  bool deleted;
};

class DownloadFails : public FilePhase, public ::testing::WithParamInterface<Interrupted> {};

TEST_P(DownloadFails, LeavesTheLocalFileAsItWas) {
  const Interrupted& tc = GetParam();
  sshd_.setMode("more", tc.mode);
  std::string trace;
  for (size_t i = 0; trace.size() < tc.trace_size; ++i)
    trace += "trace line " + std::to_string(i) + "\n";
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "the local file existed" : "no local file before");
    testing::writeFile(sshd_.dir() + "/next-trace", trace);
    testing::run("rm -f t.txt");
    if (existed) testing::writeFile("t.txt", "an earlier trace\n");
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    if (tc.file_size_limit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);  // the write fails instead of the process being killed
      const rlimit limit{tc.file_size_limit, before.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    const std::string lines = cycleOnce("t.txt");
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, SIG_DFL);
    const std::string phase = lines.substr(lines.find("Downloading trace file from WLC...\n"));
    EXPECT_EQ(phase.rfind(tc.lines, 0), 0u) << phase;
    EXPECT_EQ(phase.find("Deleting trace file") != std::string::npos, tc.deleted) << phase;
    if (existed) {
      EXPECT_EQ(testing::readFile("t.txt"), "an earlier trace\n");
    } else {
      EXPECT_NE(access("t.txt", F_OK), 0) << "the file the download created is still there";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFails,
    ::testing::Values(Interrupted{"DisplayFailsAtTheStart", "fail", 1000, RLIM_INFINITY,
                                  "Downloading trace file from WLC...\n"
                                  "Failed to download file:  Process exited with status 1\n"
                                  "Failed to download trace file\n"
                                  "Keeping trace file on WLC: download failed\n",
                                  false},
                      Interrupted{"NonZeroExitAfterOutput", "partial-fail", 1000, RLIM_INFINITY,
                                  "Downloading trace file from WLC...\n"
                                  "Failed to download file:  Process exited with status 1\n"
                                  "Failed to download trace file\n"
                                  "Keeping trace file on WLC: download failed\n",
                                  false},
                      Interrupted{
                          "ConnectionResetInTheMiddle", "drop", 3000000, RLIM_INFINITY,
                          "Downloading trace file from WLC...\nFailed to download file: ", false},
                      Interrupted{"LocalWriteFailsInTheMiddle", "normal", 1000000, 200000,
                                  "Downloading trace file from WLC...\n"
                                  "Failed to append to local file:  write t.txt: file too large\n"
                                  "Keeping trace file on WLC: local append failed\n",
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program rotates the file while a download appends to it (logrotate's copytruncate, or a
// rename and a new file), and then the download fails or the operator ends the program: only the
// download's own bytes go, wherever they now are; no byte that was not there appears, and the other
// program's new file stays.
struct Rotation {
  const char* name;
  const char* rotate;   // shell command in the working directory
  bool interrupt;       // the operator's Ctrl+C, rather than the display failing
  bool existed;         // the local file held an earlier trace
  const char* after;    // t.txt
  const char* rotated;  // t.txt.1
};

class RotatedDuringDownload : public FilePhase, public ::testing::WithParamInterface<Rotation> {};

TEST_P(RotatedDuringDownload, CutsBackOnlyTheDownloadsBytes) {
  const Rotation& tc = GetParam();
  sshd_.setMode("more", "first-then-fail");
  if (tc.existed) testing::writeFile("t.txt", "an earlier trace\n");
  const std::string go = sshd_.dir() + "/go";
  // The cycle runs in a child with the interrupt hook, as the program does, so that it may be
  // ended; the test rotates the file once the first part is in it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    installInterruptHook();
    cycleOnce("t.txt");
    _exit(0);
  }
  bool first_part = false;
  for (int i = 0; i < 500 && !first_part; ++i) {
    first_part = testing::readFile("t.txt").find("first part\n") != std::string::npos;
    if (!first_part) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(first_part);
  EXPECT_EQ(testing::run(tc.rotate), 0);
  if (tc.interrupt) {
    kill(child, SIGINT);
  } else {
    testing::writeFile(go, "");
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT, tc.interrupt) << status;
  testing::run("rm -f " + go);
  EXPECT_EQ(testing::readFile("t.txt"), tc.after);
  EXPECT_EQ(testing::readFile("t.txt.1"), tc.rotated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotatedDuringDownload,
    ::testing::Values(
        // copytruncate: the rotated copy keeps what it took; the file holds nothing of this
        // download afterwards, and no zero bytes.
        Rotation{"CopyTruncateThenFailure", "cp t.txt t.txt.1 && : > t.txt", false, true, "",
                 "an earlier trace\nfirst part\n"},
        Rotation{"CopyTruncateThenCtrlC", "cp t.txt t.txt.1 && : > t.txt", true, true, "",
                 "an earlier trace\nfirst part\n"},
        // Renamed, a new file made: the renamed file is cut back; the new one stays.
        Rotation{"RenameAndCreateThenFailure", "mv t.txt t.txt.1 && echo new > t.txt", false, true,
                 "new\n", "an earlier trace\n"},
        Rotation{"RenameAndCreateThenCtrlC", "mv t.txt t.txt.1 && echo new > t.txt", true, true,
                 "new\n", "an earlier trace\n"},
        Rotation{"CreatedFileRenamedThenFailure", "mv t.txt t.txt.1 && echo new > t.txt", false,
                 false, "new\n", ""},
        Rotation{"CreatedFileRenamedThenCtrlC", "mv t.txt t.txt.1 && echo new > t.txt", true, false,
                 "new\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A symbolic link to a file that does not exist yet: the download creates that file, and removes
// it again when it fails; the link stays.
TEST_F(FilePhase, DanglingLinkTargetIsCreatedAndRemovedAgain) {
  ASSERT_EQ(symlink("traces/t.txt", "t.txt"), 0);
  ASSERT_EQ(mkdir("traces", 0755), 0);
  trustLinkAt("t.txt");  // found there as the run took the name on
  sshd_.setMode("more", "partial-fail");
  std::string lines = cycleOnce("t.txt");
  EXPECT_NE(lines.find("Failed to download file: "), std::string::npos) << lines;
  EXPECT_NE(access("traces/t.txt", F_OK), 0) << "the file the download created is still there";
  struct stat st {};
  ASSERT_EQ(lstat("t.txt", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  sshd_.setMode("more", "normal");
  testing::writeFile(sshd_.dir() + "/next-trace", "the trace\n");
  lines = cycleOnce("t.txt");
  EXPECT_NE(lines.find("appended successfully"), std::string::npos) << lines;
  EXPECT_EQ(testing::readFile("traces/t.txt"), "the trace\n");
}

// A link planted at the trace file's name after the run took it on is never written through: the
// trace stays on the controller, the link's target as it was.
TEST_F(FilePhase, ALinkPlantedLaterIsNotWrittenThrough) {
  testing::writeFile("elsewhere", "not a trace file\n");
  ASSERT_EQ(symlink("elsewhere", "planted.txt"), 0);
  const std::string lines = cycleOnce("planted.txt");
  EXPECT_NE(lines.find("Failed to open local file for append:  open planted.txt: it is a symbolic "
                       "link that was not there when the run took the name on\n"
                       "Keeping trace file on WLC: local append failed\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(testing::readFile("elsewhere"), "not a trace file\n");
  EXPECT_EQ(sshd_.commands().find("delete"), std::string::npos);
}

// A reader's lock on the trace file (any local user who can read it can take one) does not stop
// the download.
TEST_F(FilePhase, AReadersLockDoesNotStopTheDownload) {
  testing::writeFile("t.txt", "earlier\n");
  const int reader = open("t.txt", O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(flock(reader, LOCK_SH | LOCK_NB), 0);
  const std::string lines = cycleOnce("t.txt");
  close(reader);
  EXPECT_NE(lines.find("Trace file downloaded and appended successfully\n"), std::string::npos)
      << lines;
  EXPECT_EQ(testing::readFile("t.txt"), "earlier\ntrace of t.txt\n");
}

// Another program cuts the file short during the download (logrotate's copytruncate): the download
// fails and the trace stays on the controller, to be saved whole; nothing of it is left after the
// cut.
TEST_F(FilePhase, AFileCutShortDuringTheDownloadKeepsTheTrace) {
  testing::writeFile("t.txt", "earlier\n");
  sshd_.setMode("more", "trickle");  // "first part", 1.6 s, "second part"
  std::thread cutter([] {
    testing::within(
        10, [] { return testing::readFile("t.txt").find("first part") != std::string::npos; });
    testing::run("cp t.txt t.txt.1 && truncate -s 0 t.txt");
  });
  const std::string lines = cycleOnce("t.txt");
  cutter.join();
  EXPECT_NE(lines.find("Failed to append to local file:  write t.txt: another program cut the "
                       "file short during the download (the trace stays on WLC)\n"
                       "Keeping trace file on WLC: local append failed\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(testing::readFile("t.txt"), "");
  EXPECT_EQ(testing::readFile("t.txt.1"), "earlier\nfirst part\n");
  EXPECT_EQ(sshd_.commands().find("delete"), std::string::npos);
}

// A FIFO as the local name: the operator means it; the trace goes into it as it arrives.
TEST_F(FilePhase, FifoIsWrittenAsItIs) {
  ASSERT_EQ(mkfifo("t.txt", 0600), 0);
  testing::writeFile(sshd_.dir() + "/next-trace", kOddBytes);
  const int reader = open("t.txt", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string got;
  std::thread drain([&] {
    char buf[4096];
    for (int i = 0; i < 1000 && got.size() < kOddBytes.size(); ++i) {
      const ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string lines = cycleOnce("t.txt");
  drain.join();
  close(reader);
  EXPECT_NE(lines.find("Trace file downloaded and appended successfully\n"), std::string::npos)
      << lines;
  EXPECT_EQ(got, kOddBytes);
}

// A FIFO whose reader comes late, or reads slowly: the trace waits for it in the loop and goes
// into it whole.
TEST_F(FilePhase, FifoWaitsForItsReader) {
  ASSERT_EQ(mkfifo("t.txt", 0600), 0);
  std::string trace;
  for (int i = 0; trace.size() < 2000000; ++i) trace += "trace line " + std::to_string(i) + "\n";
  testing::writeFile(sshd_.dir() + "/next-trace", trace);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // not there yet at first
    const int fd = open("t.txt", O_RDONLY);
    if (fd < 0) return;
    char buf[16384];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // and slow
    }
    close(fd);
  });
  const std::string lines = cycleOnce("t.txt");
  reader.join();
  EXPECT_NE(lines.find("Trace file downloaded and appended successfully\n"), std::string::npos)
      << lines;
  EXPECT_EQ(got.size(), trace.size());
  EXPECT_TRUE(got == trace);
}

// A reader that takes 64 KiB every half second, slower in all than the silence limit allows, but
// each of whose pauses is shorter than it: the time the download waits for it is the program's,
// not the controller's silence, and the trace goes into the FIFO whole.
TEST_F(FilePhase, SlowFifoReaderIsNotTheControllersSilence) {
  controller::Limits limits;
  limits.stall = std::chrono::milliseconds(1500);
  ASSERT_EQ(mkfifo("t.txt", 0600), 0);
  std::string trace;
  for (int i = 0; trace.size() < 768 * 1024; ++i) trace += "trace line " + std::to_string(i) + "\n";
  testing::writeFile(sshd_.dir() + "/next-trace", trace);
  std::string got;
  std::thread reader([&] {
    const int fd = open("t.txt", O_RDONLY);
    if (fd < 0) return;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    close(fd);
  });
  const std::string lines = cycleOnce("t.txt", limits);
  reader.join();
  EXPECT_NE(lines.find("Trace file downloaded and appended successfully\n"), std::string::npos)
      << lines;
  EXPECT_TRUE(got == trace) << got.size() << " of " << trace.size() << " bytes";
}

// No program ever opens the FIFO, or its reader stops reading: after the wait's limit (the stall
// limit, short here), a local failure, and the trace stays on the controller.
TEST_F(FilePhase, FifoNobodyReadsFailsAfterTheLimit) {
  controller::Limits limits;
  limits.stall = std::chrono::seconds(2);
  ASSERT_EQ(mkfifo("t.txt", 0600), 0);
  std::string lines = cycleOnce("t.txt", limits);
  EXPECT_NE(lines.find("Failed to open local file for append:  open t.txt: no program reads the "
                       "FIFO (waited 2 seconds for one)\n"
                       "Keeping trace file on WLC: local append failed\n"),
            std::string::npos)
      << lines;

  std::string trace(1000000, 'x');
  testing::writeFile(sshd_.dir() + "/next-trace", trace);
  const int reader = open("t.txt", O_RDONLY | O_NONBLOCK);  // opened, never read
  ASSERT_GE(reader, 0);
  lines = cycleOnce("t.txt", limits);
  close(reader);
  EXPECT_NE(lines.find("Failed to append to local file:  write t.txt: no program reads the FIFO "
                       "(waited 2 seconds for its reader)\n"
                       "Keeping trace file on WLC: local append failed\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(sshd_.commands().find("delete"), std::string::npos);
}

// Ctrl+C while the download waits for a FIFO's reader ends the program at once.
TEST_F(FilePhase, CtrlCEndsTheWaitForAFifosReader) {
  ASSERT_EQ(mkfifo("t.txt", 0600), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    installInterruptHook();
    cycleOnce("t.txt");  // waits for a reader up to the 10-minute limit
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(child, SIGINT);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 50 && ended == 0; ++i) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_EQ(ended, child) << "still waiting 5 s after Ctrl+C";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// Several downloads on one connection, bounded by places shared across the program: a download
// that stays silent for a second gives its place back, so the next one starts before it ends.
TEST_F(FilePhase, SilentDownloadGivesItsPlaceBack) {
  sshd_.setMode("more", "slow");  // 5 s of silence, then "done"
  auto c = login();
  std::ostringstream out;
  int places = 1;
  std::vector<std::string> events;
  FetchHooks hooks;
  hooks.may_start = [&](size_t) { return places > 0 ? (--places, true) : false; };
  hooks.done_one = [&](size_t) { ++places; };
  hooks.started = [&](size_t i) { events.push_back("start " + std::to_string(i)); };
  hooks.ended = [&](size_t i, Download how, uint64_t bytes) {
    events.push_back("end " + std::to_string(i) + (how == Download::kAppended ? " saved " : " ") +
                     std::to_string(bytes));
  };
  downloadFiles(c, {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}, out, hooks);
  ASSERT_EQ(events.size(), 4u) << out.str();
  EXPECT_EQ(events[0], "start 0");
  EXPECT_EQ(events[1], "start 1");
  EXPECT_EQ(std::set<std::string>(events.begin() + 2, events.end()),
            (std::set<std::string>{"end 0 saved 5", "end 1 saved 5"}));
  EXPECT_EQ(places, 1) << "every place given back once";
  EXPECT_EQ(testing::readFile("a.txt"), "done\n");
  EXPECT_EQ(testing::readFile("b.txt"), "done\n");
}

struct DeleteCase {
  const char* name;
  const char* mode;
  const char* line;
};

class Delete : public FilePhase, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(Delete, PrintsOneLine) {
  const DeleteCase& tc = GetParam();
  sshd_.setMode("delete", tc.mode);
  testing::writeFile(sshd_.flash() + "/t.txt", "x");
  auto c = login();
  std::ostringstream out;
  deleteFile(c, "t.txt", out);
  EXPECT_EQ(out.str(), tc.line);
  c.close();
  // A writer that outlived the delete (the controller never read its input) ends quietly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Delete,
    ::testing::Values(
        DeleteCase{"Reply", "normal",
                   "Delete output: Delete filename [t.txt]? \nDelete flash:/t.txt? [confirm]\n\n"},
        DeleteCase{"EmptyReply", "silent", "Delete output: \n"},
        DeleteCase{"NonZeroExit", "fail", "Failed to delete file:  Process exited with status 1\n"},
        DeleteCase{"ControllerNeverReadsInput", "noread",
                   "Delete output: Delete filename [t.txt]? \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilePhase, RefusedChannelsPrintTheirLines) {
  TestSshd refusing("127.0.0.13", {"MaxSessions 0"});
  auto c = controller::connectToWLC(testing::loop(), "127.0.0.13", kUser, kPassword,
                                    {refusing.knownHosts(), {}});
  ASSERT_TRUE(c.ok()) << c.error().text;
  std::ostringstream out;
  EXPECT_EQ(downloadFile(c.value(), "t.txt", out), Download::kNoSession);
  deleteFile(c.value(), "t.txt", out);
  EXPECT_EQ(out.str(),
            "Failed to create session for download:  ssh: rejected: connect failed (open failed)\n"
            "Failed to create session for delete:  ssh: rejected: connect failed (open failed)\n");
}

// Every file being written has its cut-back registered with the interrupt hook. Once the hook's
// table is full, a registration says it was not made, and a new local file is not written
// unprotected: its open fails (the file it made removed) until a place is free again.
TEST(InterruptHook, AFileThatCannotBeRegisteredIsNotWritten) {
  const testing::ScratchDir dir("wlctrace-hook");
  auto noop = [](void*) noexcept {};
  std::vector<std::unique_ptr<OnInterrupt>> held;
  for (size_t i = 0; i <= kMaxInterruptActions; ++i) {
    held.push_back(std::make_unique<OnInterrupt>(noop, nullptr));
    if (!held.back()->registered()) break;
  }
  ASSERT_FALSE(held.back()->registered()) << "the table took more than its size";
  held.pop_back();

  const std::string path = dir.path() + "/t.txt";
  {
    AppendingFile file(path, {});
    const auto failure = file.append("trace");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error.text,
              "open " + path + ": too many local files are being written at once");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file made for it is left behind";
  }
  held.pop_back();
  AppendingFile file(path, {});
  EXPECT_FALSE(file.append("trace").has_value());
  EXPECT_FALSE(file.commit().has_value());
  EXPECT_EQ(testing::readFile(path), "trace");
}

}  // namespace
}  // namespace wlctrace::tracefile
