// The run's health in Prometheus's text format: what each controller's cycle did, per client, as
// counters and gauges that an alert can read ("no trace saved for this client in N minutes").
// Thread-safe: the cycles tell it what happens, a writer renders it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace wlctrace::report {

// Where an iteration failed, as the failures' `stage` label names it.
enum class Stage { kLogin, kSession, kCommand, kDownload, kLocal, kDelete, kState };

// A client as its series name it: `mac` is its 12 hex digits in lower case (or the MAC as typed
// when it has not 12), `local` its trace file.
struct Client {
  std::string mac;
  std::string local;
};

class Metrics {
 public:
  struct Run {
    std::string name;  // the `run` label
    std::string version;
    int64_t start = 0;  // Unix seconds
    int64_t monitor_time = 0;
  };
  explicit Metrics(Run run) : run_(std::move(run)) {}

  // A controller (as typed) and its clients: their series are there from now on, counters at 0.
  // Returns the controller's number for the calls below.
  size_t add(const std::string& controller, std::vector<Client> clients);

  void iterationStarted(size_t c);
  void failed(size_t c, Stage stage);
  void refused(size_t c);  // a login refused (authentication, or a host key not trusted)
  // A client (by its trace file) joins or leaves controller `c`; a controller leaves the run:
  // their series go from the text.
  void addClient(size_t c, Client client);
  void removeClient(size_t c, const std::string& local);
  void remove(size_t c);
  // The calls below name a client by its trace file; one not (or no longer) there is ignored.
  void saved(size_t c, const std::string& local, uint64_t bytes, int64_t unix_now);
  void kept(size_t c, const std::string& local, bool kept);  // whether a trace waits on it
  void heldForRoom(size_t c, const std::string& local);      // a trace kept for --min-free
  void iterationEnded(size_t c, bool saved_any);
  // A segment file removed by retention: `reason` is "keep", "max-total" or "min-free".
  void segmentRemoved(const std::string& reason);

  // The last-saved times of the clients added so far as the metrics file a run before left gives
  // them (`before`, its text), where they are earlier than this run's start: the time since a
  // client's last trace outlives a restart.
  void resume(const std::string& before);

  // The file's text; `local_bytes(local)` gives a trace file's bytes on disk.
  std::string text(const std::function<uint64_t(const std::string& local)>& local_bytes) const;
  // Grows with every change of what the text shows (but the bytes on disk).
  uint64_t changes() const;
  // Every client's trace file.
  std::vector<std::string> locals() const;

 private:
  struct Pair {
    Client client;
    uint64_t traces = 0, bytes = 0, space_holds = 0;
    int64_t last_saved = 0;
    bool kept = false;
  };
  struct Controller {
    std::string name;
    std::vector<Pair> pairs;
    uint64_t iterations = 0, refusals = 0;
    uint64_t failures[7] = {};
    uint64_t failed_in_a_row = 0;
    bool gone = false;
  };
  Pair* pair(size_t c, const std::string& local);
  // A controller's labels ("{run=...,controller=..."), and a pair's ("...,mac=...}").
  std::string labels(const Controller& c) const;
  std::string labels(const Controller& c, const Pair& p) const;
  const Run run_;
  mutable std::mutex mu_;
  std::vector<Controller> controllers_;
  uint64_t segments_removed_[3] = {};  // by reason, as kRemovalReasons
  uint64_t changes_ = 0;
};

// What one controller's cycle tells the run's metrics; does nothing without them.
class CycleMetrics {
 public:
  CycleMetrics() = default;
  CycleMetrics(Metrics* metrics, size_t controller) : m_(metrics), c_(controller) {}
  void iterationStarted() const {
    if (m_) m_->iterationStarted(c_);
  }
  void failed(Stage stage) const {
    if (m_) m_->failed(c_, stage);
  }
  void refused() const {
    if (m_) m_->refused(c_);
  }
  void addClient(Client client) const {
    if (m_) m_->addClient(c_, std::move(client));
  }
  void removeClient(const std::string& local) const {
    if (m_) m_->removeClient(c_, local);
  }
  void saved(const std::string& local, uint64_t bytes, int64_t unix_now) const {
    if (m_) m_->saved(c_, local, bytes, unix_now);
  }
  void kept(const std::string& local, bool kept) const {
    if (m_) m_->kept(c_, local, kept);
  }
  void heldForRoom(const std::string& local) const {
    if (m_) m_->heldForRoom(c_, local);
  }
  void iterationEnded(bool saved_any) const {
    if (m_) m_->iterationEnded(c_, saved_any);
  }

 private:
  Metrics* m_ = nullptr;
  size_t c_ = 0;
};

// The `run` label for a metrics file: its base name without ".prom".
std::string runName(const std::string& path);

// A `controller` or `mac` label's value in the text format's quotes: \, " and line ends escaped.
std::string labelValue(const std::string& value);

}  // namespace wlctrace::report
