// Runs one paid job on this machine by starting an outside program and turns
// what the program produced into the job's result text: the standard output
// of llama-cli for "llama_cpp", the SHA-256 of the rendered PNG for
// "blender_render". No state is kept between jobs and nothing is retried;
// the executor is immutable and may be used from several tasks at once (the
// job loop and the benchmark share one).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrecord.h"
#include "process/process.h"
#include "client/client.h"
#include "sandbox/sandbox.h"

namespace zent::executor {

// The two outputs of one text generation. When the run failed, `error` is
// set, `out` is empty and `err` holds what the program wrote to standard
// error before it ended.
struct Generation {
  std::string out;
  std::string err;
  Error error;
};

// How paid jobs are confined and bounded: the `jobs` settings.
struct Jobs {
  // An executor built without settings confines nothing; the worker passes
  // the owner's setting (auto unless changed).
  sandbox::Mode sandbox = sandbox::Mode::Off;
  // A job still running after this long is ended, with everything it
  // started; zero: no limit.
  std::chrono::seconds maxSeconds{0};
  // Folders whose files a job may name as input, besides the folder of the
  // configured model.
  std::vector<std::string> inputDirs{};
  // The worker's own folders (its key's, its configuration's): never an
  // input, even inside an input folder.
  std::vector<std::string> privateDirs{};
  // Whether each job's program joins the worker's kill-on-close job, so that
  // it ends with the worker however the worker ends. The worker says yes;
  // a test process must not become the job's holder (on Linux that makes
  // it reap every child of its own).
  enum class Tie { No, Yes } tie = Tie::No;
  // What the host can confine; Probe's answer unless a test says otherwise.
  const sandbox::Support* support = nullptr;
  // A confined job's processes at once (its program and what it starts).
  uint64_t maxProcesses = sandbox::Policy{}.maxProcesses;
};

class Executor {
 public:
  // Empty settings become "llama-cli", "blender" and "."; the model path is
  // kept as given (a payload may name its own model). Bare program names are
  // looked up on PATH when a job starts them. Only the task types whose
  // program (and, for llama_cpp, model) is configured and present are
  // offered and run.
  Executor(std::string llamaCLI, std::string modelPath, std::string blenderPath, std::string workDir,
           Jobs jobs = {});

  // Runs the job of `job.TaskType` ("llama_cpp" or "blender_render", exactly)
  // and gives its result text. Cancelling `ctx` kills the program.
  Result<std::string> RunJob(const Context& ctx, const client::Job& job) const;

  // One generation with the configured model, both output streams kept: the
  // benchmark's measurement step.
  Generation RunLlamaIteration(const Context& ctx, std::string_view prompt, int64_t seed, int64_t nPredict) const;

  const std::string& llamaCLI() const { return llamaCLI_; }
  const std::string& modelPath() const { return modelPath_; }
  const std::string& blenderPath() const { return blenderPath_; }
  const std::string& workDir() const { return workDir_; }

  // The task types this executor runs, in the order the registration lists
  // them; a job of any other type fails with "unsupported task type".
  const std::vector<std::string>& Offered() const { return offered_; }
  // Which cage paid jobs get: "confined", "partly-confined", "unconfined",
  // "off", or "refused" (jobs.sandbox: required on a host that cannot).
  std::string_view Cage() const { return sandbox::InForce(jobs_.sandbox, support()); }
  const Jobs& jobSettings() const { return jobs_; }

 private:
  enum class StdoutOnly { No, Yes };
  Generation runLlama(const Context& ctx, std::string_view payload, std::string_view jobDir,
                      StdoutOnly stdoutOnly) const;
  Result<std::string> runBlender(const Context& ctx, const client::Job& job) const;
  // The absolute path of a job's folder under the work directory.
  std::string jobFolder(std::string_view name) const;
  const sandbox::Support& support() const { return jobs_.support ? *jobs_.support : sandbox::Probe(); }
  // The input a payload names, checked against the allowed folders.
  Result<std::string> input(std::string_view path) const;
  // Starts `program` for one job in `jobDir`, confined and bounded as the
  // settings say, and waits for it.
  Result<process::Completion> run(const Context& ctx, process::Options opts, const std::vector<std::string>& inputs,
                                  const std::string& jobDir) const;

  std::string llamaCLI_;
  std::string modelPath_;
  std::string blenderPath_;
  std::string workDir_;
  Jobs jobs_;
  std::vector<std::string> offered_;
};

Executor New(std::string llamaCLI, std::string modelPath, std::string blenderPath, std::string workDir,
             Jobs jobs = {});

// The 11 arguments of a generation: -m model -p prompt --seed N --temp 0
// -n N --no-display-prompt. Temperature 0 and a fixed seed make the output
// repeatable for a given model and prompt.
std::vector<std::string> LlamaArgs(std::string_view model, std::string_view prompt, int64_t seed, int64_t nPredict);

// The 9 arguments of a render: -b -Y blendFile -o outputPattern -F PNG -f
// frame (no user interface, the file's own scripts never run whatever the
// owner's preference, one frame into the pattern as PNG).
std::vector<std::string> BlenderArgs(std::string_view blendFile, std::string_view outputPattern, int64_t frame);

namespace detail {

// Reads a payload object into `fields`: the whole text must be one JSON
// value; null (or a null member) leaves the defaults; members not listed are
// ignored; a listed member of another JSON type is an error. Names match
// exactly.
Error decodePayload(std::string_view text, std::initializer_list<JSONField> fields);

}  // namespace detail

}  // namespace zent::executor
