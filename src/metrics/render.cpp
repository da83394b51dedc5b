#include <span>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "metrics/metrics.h"

namespace zent::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::Registry;

// One gauge per word, 1 for the current one: a query can then select a
// word (`zent_worker_state{state="mining"} == 1`) or count workers by it.
void oneOf(Registry& r, const std::string& name, const std::string& help, const std::string& label,
           std::span<const std::string_view> words, std::string_view current) {
  auto& family = BuildGauge().Name(name).Help(help).Register(r);
  for (auto word : words) family.Add({{label, std::string(word)}}).Set(word == current ? 1 : 0);
}

void jobs(Registry& r, const std::map<std::string, JobFigures>& byKind) {
  auto& count = BuildCounter().Name("zent_worker_jobs_total").Help("Paid jobs run, by kind and result.").Register(r);
  auto& seconds =
      BuildCounter().Name("zent_worker_job_seconds_total").Help("Time spent running paid jobs, by kind.").Register(r);
  for (const auto& [kind, f] : byKind) {
    count.Add({{"kind", kind}, {"result", "done"}}).Increment(static_cast<double>(f.done));
    count.Add({{"kind", kind}, {"result", "failed"}}).Increment(static_cast<double>(f.failed));
    seconds.Add({{"kind", kind}}).Increment(f.seconds);
  }
}

void heartbeats(Registry& r, const Sample& s) {
  BuildCounter()
      .Name("zent_worker_heartbeats_total")
      .Help("Heartbeats sent to the coordinator, accepted or not.")
      .Register(r)
      .Add({})
      .Increment(static_cast<double>(s.heartbeatsSent));
  BuildCounter()
      .Name("zent_worker_heartbeat_failures_total")
      .Help("Heartbeats the coordinator did not accept or could not be reached for.")
      .Register(r)
      .Add({})
      .Increment(static_cast<double>(s.heartbeatsFailed));
}

void idleWork(Registry& r, const status::Snapshot& st) {
  BuildGauge()
      .Name("zent_worker_mining_hashes_per_second")
      .Help("The miner's last reported hash rate; 0 while it does not mine.")
      .Register(r)
      .Add({})
      .Set(static_cast<double>(st.hashrateHps));
  BuildGauge()
      .Name("zent_worker_fah_state")
      .Help("The Folding@home client's state: 1 for the current one.")
      .Register(r)
      .Add({{"state", st.fahState}})
      .Set(1);
  if (st.temperatureC) {
    BuildGauge()
        .Name("zent_worker_gpu_temperature_celsius")
        .Help("The card's temperature, where the worker can read it.")
        .Register(r)
        .Add({})
        .Set(*st.temperatureC);
  }
}

void process(Registry& r, const Sample& s) {
  BuildGauge()
      .Name("zent_worker_resident_memory_bytes")
      .Help("The worker process's resident memory.")
      .Register(r)
      .Add({})
      .Set(static_cast<double>(s.usage.residentBytes));
  BuildCounter()
      .Name("zent_worker_cpu_seconds_total")
      .Help("CPU time the worker process has used, user and system.")
      .Register(r)
      .Add({})
      .Increment(s.usage.cpuSeconds);
  BuildGauge()
      .Name("zent_worker_start_time_seconds")
      .Help("When the worker started, in Unix seconds.")
      .Register(r)
      .Add({})
      .Set(static_cast<double>(s.status.startedAt));
  BuildGauge()
      .Name("zent_worker_build_info")
      .Help("The worker's version and the card it drives; always 1.")
      .Register(r)
      .Add({{"version", s.status.version}, {"gpu_model", s.status.gpuModel}})
      .Set(1);
}

}  // namespace

std::string Render(const Sample& s) {
  // A registry of its own per scrape: the families then hold exactly the
  // labels of this sample (a Folding@home state that has passed leaves no
  // series behind), and counters read the worker's own totals.
  Registry r;
  oneOf(r, "zent_worker_state", "The worker's state word: 1 for the current one.", "state", status::kStateWords,
        s.status.state);
  if (!s.status.jobsCage.empty()) {
    oneOf(r, "zent_worker_paid_job_cage", "How paid jobs' programs are confined: 1 for the one in force.", "cage",
          status::kCageWords, s.status.jobsCage);
  }
  oneOf(r, "zent_worker_reason", "Why the worker is not earning more: 1 for the current reason.", "reason",
        status::kReasonWords, s.status.reason.word);
  heartbeats(r, s);
  jobs(r, s.jobs);
  idleWork(r, s.status);
  process(r, s);
  return prometheus::TextSerializer().Serialize(r.Collect());
}

}  // namespace zent::metrics
