// The one place in the worker that knows its state and the reason it is not
// earning more. The services tell it what happens (a registration that
// waits, a heartbeat, a job), the status watch tells it what the GPU does;
// the tray, status.json (and so `-status`) and the metrics all read it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "metrics/metrics.h"
#include "ownerwatch/ownerwatch.h"
#include "status/status.h"

namespace zent::worker {

// What the status watch sees at one moment: the GPU's users and the idle
// providers (times on the worker's steady clock).
struct Observation {
  std::string state = "idle";
  bool executing = false;
  bool registered = false;
  bool platformSlot = true;
  std::optional<Clock::time_point> slotEnds;
  bool ownerUse = false;
  std::string ownerProgram;
  std::optional<Clock::time_point> pausedUntil;
  bool tooHot = false;
  std::optional<double> temperatureC;
  std::vector<status::ProviderView> providers;
  std::string active;
};

enum class SaveWhen { Changed, Always };

class Board {
 public:
  // What does not change while the worker runs.
  struct Fixed {
    std::filesystem::path dir{};  // where status.json lives; empty: nowhere
    std::string coordinator{}, address{}, gpuModel{};
    int64_t vramMB = 0;
    std::string version{};
    int64_t pid = 0;
    std::string jobsCage{}, jobsCageNote{};
  };

  // `now` gives Unix seconds (the system clock by default).
  explicit Board(Fixed fixed, std::function<int64_t()> now = {});

  // The coordinator could not be reached or refused; the next try follows
  // after `wait`.
  void RegisterWaiting(const Error& err, Duration wait);
  void Registered();
  void HeartbeatDone(const Error& err);
  // A job's kind is kept as client::TaskTypeLabel names it.
  void JobStarted(int64_t id, std::string kind);
  void JobEnded(const std::string& kind, bool ok, double seconds);
  // The idle providers that stayed closed at start.
  void SetClosed(std::vector<status::ClosedProvider> closed);

  // Judges `o` into the state and the reason, and writes status.json when
  // either changed, or with SaveWhen::Always.
  void Observe(const Observation& o, SaveWhen when);

  status::Snapshot Snapshot() const;
  metrics::Sample MetricsSample() const;
  // The reason's sentence, for the tray.
  std::string Sentence() const;

 private:
  status::Situation situationLocked(const Observation& o) const;
  int64_t unixOf(Clock::time_point t) const;
  void save(const status::Snapshot& snap, uint64_t version);

  Fixed fixed_;
  std::function<int64_t()> now_;
  mutable std::mutex mu_;
  status::Snapshot snap_;
  bool registered_ = false;
  int64_t nextRegisterAt_ = 0;
  std::string registerError_;
  int64_t jobID_ = 0;
  std::string jobKind_;
  int64_t jobSince_ = 0;
  // When the benchmark (paid work with no job) was first seen running.
  int64_t benchSince_ = 0;
  std::vector<status::ClosedProvider> closed_;
  int64_t heartbeatsSent_ = 0, heartbeatsFailed_ = 0;
  std::map<std::string, metrics::JobFigures> jobs_;
  uint64_t version_ = 0;  // of the last record handed to save
  std::mutex saveMu_;
  // Guarded by saveMu_.
  uint64_t savedVersion_ = 0;
  std::string lastSaveError_;
};

// The card's heat as the GPU watch last read it, for the reason and the
// metrics: whether the temperature cap holds idle work, and the temperature
// (unknown without a source that reports it).
struct CardHeat {
  bool tooHot = false;
  std::optional<double> celsius;
};
CardHeat cardHeat(const ownerwatch::Readings& readings);

}  // namespace zent::worker
