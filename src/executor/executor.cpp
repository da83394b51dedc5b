#include "executor/executor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/jsonrecord.h"
#include "base/text.h"
#include "digest/digest.h"
#include "process/process.h"
#include "procjob/procjob.h"

namespace zent::executor {

namespace fs = std::filesystem;

namespace {

// A generation's text is the job's result, so a cut-off copy must never be
// submitted as if it were whole; past this size the job fails instead.
constexpr size_t kMaxGeneration = 64u << 20;
// Blender's own log of a render is a few hundred kilobytes at most; a
// program that writes without end is stopped here.
constexpr size_t kMaxRenderLog = 16u << 20;

Generation failed(Error err, std::string errText = {}) { return Generation{{}, std::move(errText), std::move(err)}; }

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(PathFromUTF8(path), ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory;
}

// A configured program that is there and may run paid work.
bool usable(const std::string& program) { return !program.empty() && fileExists(program) && !sandbox::CheckProgram(program); }

// A job's own folder, made anew: what an earlier run under the same job ID
// left there can never be taken for this run's output.
Error freshFolder(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(PathFromUTF8(dir), ec);
  if (ec) return Errorf("clear job folder {}: {}", dir, ec.message());
  for (const char* sub : {"home", "tmp"}) {
    if (Error err = MkdirAll(PathFromUTF8(dir) / sub, fs::perms(0700))) return err;
  }
  return {};
}

// What only the job's program used: its home and temporary folders.
void clearScratch(const std::string& dir) {
  std::error_code ec;
  for (const char* sub : {"home", "tmp"}) fs::remove_all(PathFromUTF8(dir) / sub, ec);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return PathToUTF8((PathFromUTF8(dir) / PathFromUTF8(name)).lexically_normal());
}

// The SHA-256 of a file's bytes, read in blocks.
Result<std::string> hashFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(OpenFile(path, "rb"), std::fclose);
  if (!f) return Fail(ErrnoError("open", path, errno));
  digest::Sha256Hasher hasher;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    hasher.Update(std::string_view(buf, n));
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return Fail(ErrnoError("read", path, errno));
      break;
    }
  }
  auto sum = hasher.Final();
  return digest::Hex(sum);
}

// The names in `dir` of the form <prefix>*<suffix>, in ascending byte order.
Result<std::vector<std::string>> listMatching(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(PathFromUTF8(dir.empty() ? "." : dir), ec);
  if (ec) return Fail(Errorf("open {}: {}", dir, ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = PathToUTF8(it->path().filename());
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      names.push_back(std::move(name));
    }
  }
  if (ec) return Fail(Errorf("readdir {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Error detail::decodePayload(std::string_view text, std::initializer_list<JSONField> fields) {
  OrderedJson doc;
  try {
    doc = OrderedJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return JSONSyntaxError(e);
  }
  return DecodeJSONRecord(doc, JSONRecord{}, fields);
}

Executor::Executor(std::string llamaCLI, std::string modelPath, std::string blenderPath, std::string workDir,
                   Jobs jobs)
    : jobs_(std::move(jobs)) {
  // Only what the owner configured is offered: an empty setting would run
  // whatever program of that name the search path finds, with the owner's
  // own preferences.
  if (sandbox::MayOffer(jobs_.sandbox, jobs_.sandbox == sandbox::Mode::Off ? sandbox::Support{} : support())) {
    // Text generation needs a model: the configured one, or one a job names
    // from the owner's input folders.
    bool models = (!modelPath.empty() && fileExists(modelPath)) || !jobs_.inputDirs.empty();
    if (usable(llamaCLI) && models) offered_.emplace_back("llama_cpp");
    if (usable(blenderPath)) offered_.emplace_back("blender_render");
  }
  llamaCLI_ = llamaCLI.empty() ? "llama-cli" : std::move(llamaCLI);
  modelPath_ = std::move(modelPath);
  blenderPath_ = blenderPath.empty() ? "blender" : std::move(blenderPath);
  workDir_ = workDir.empty() ? "." : std::move(workDir);
  // The configured model's folder is where the owner keeps models.
  if (!modelPath_.empty()) {
    jobs_.inputDirs.push_back(PathToUTF8(fs::absolute(PathFromUTF8(modelPath_)).parent_path()));
  }
}

Executor New(std::string llamaCLI, std::string modelPath, std::string blenderPath, std::string workDir, Jobs jobs) {
  return Executor(std::move(llamaCLI), std::move(modelPath), std::move(blenderPath), std::move(workDir),
                  std::move(jobs));
}

Result<std::string> Executor::input(std::string_view path) const {
  return sandbox::CheckInput(path, jobs_.inputDirs, jobs_.privateDirs);
}

Result<process::Completion> Executor::run(const Context& ctx, process::Options opts,
                                          const std::vector<std::string>& inputs, const std::string& jobDir) const {
  if (Error err = freshFolder(jobDir)) return Fail(err);
  opts.dir = jobDir;
  opts.overflow = process::Overflow::Kill;
  // The job's processes as one (Windows; the cage does it on Linux): what
  // the program starts ends with the job, and their number is bounded.
  std::optional<sandbox::Hold> hold;
  if (jobs_.sandbox != sandbox::Mode::Off) {
    auto opened = sandbox::Hold::Open(jobs_.maxProcesses);
    if (!opened) return Fail(opened.error());
    hold.emplace(std::move(*opened));
  }
  // Whether the program could not be put in its hold: it is ended before it
  // runs a single instruction, and the job fails with why.
  auto unheld = std::make_shared<Error>();
  // Tied to the worker's life like the idle work: a crash of the worker
  // never leaves a job's program running.
  const bool tie = jobs_.tie == Jobs::Tie::Yes;
  if (tie || hold) {
    opts.before_run = [tie, held = hold ? &*hold : nullptr, unheld](const process::Child& child) {
      // A program that has already ended has nothing left to tie.
      if (tie && !child.TryWait()) (void)procjob::Assign(child);
      if (held) {
        if (Error err = held->Add(child)) {
          *unheld = err;
          (void)child.KillProcess();
        }
      }
    };
  }
  if (jobs_.sandbox != sandbox::Mode::Off) {
    opts.env = sandbox::JobEnvironment(sandbox::WorkerEnvironment(), jobDir);
    opts.env_only = true;
    auto program = process::LookPath(opts.program);
    if (!program) return Fail(program.error());
    auto cage = sandbox::Build(
        sandbox::Policy{.program = *program, .inputs = inputs, .jobDir = jobDir, .maxProcesses = jobs_.maxProcesses},
        support());
    if (!cage) return Fail(Wrapf(cage.error(), "build the job's cage: {}", cage.error()));
    opts.program = *program;
    opts.confinement = *cage;
  }
  auto [jobCtx, cancel] = jobs_.maxSeconds.count() > 0 ? WithTimeout(ctx, jobs_.maxSeconds) : WithCancel(ctx);
  process::Completion done = process::Run(jobCtx, opts);
  if (*unheld) done.error = *unheld;
  if (done.error && !ctx.Done() && jobCtx.Done()) {
    done.error = Errorf("ran longer than jobs.max_seconds ({}); ended with everything it started",
                        FormatDuration(jobs_.maxSeconds));
  }
  cancel();
  return done;
}

std::vector<std::string> LlamaArgs(std::string_view model, std::string_view prompt, int64_t seed, int64_t nPredict) {
  return {"-m",     std::string(model), "-p",   std::string(prompt),     "--seed",
          fmt::format("{}", seed),      "--temp", "0",                    "-n",
          fmt::format("{}", nPredict),  "--no-display-prompt"};
}

std::vector<std::string> BlenderArgs(std::string_view blendFile, std::string_view outputPattern, int64_t frame) {
  return {"-b", "-Y", std::string(blendFile), "-o", std::string(outputPattern), "-F", "PNG", "-f",
          fmt::format("{}", frame)};
}

std::string Executor::jobFolder(std::string_view name) const {
  return PathToUTF8((fs::absolute(PathFromUTF8(workDir_)) / PathFromUTF8(name)).lexically_normal());
}

Result<std::string> Executor::RunJob(const Context& ctx, const client::Job& job) const {
  // The coordinator's word is checked against what this worker offered:
  // a type it never offered starts nothing.
  if (std::find(offered_.begin(), offered_.end(), job.TaskType) == offered_.end()) {
    return Fail(Errorf("unsupported task type: {}", job.TaskType));
  }
  if (job.TaskType == "llama_cpp") {
    std::string dir = jobFolder(fmt::format("job_{}", job.ID));
    Generation g = runLlama(ctx, job.Payload, dir, StdoutOnly::Yes);
    std::error_code ec;
    fs::remove_all(PathFromUTF8(dir), ec);
    if (g.error) return Fail(g.error);
    return std::move(g.out);
  }
  return runBlender(ctx, job);
}

Generation Executor::RunLlamaIteration(const Context& ctx, std::string_view prompt, int64_t seed,
                                       int64_t nPredict) const {
  Json payload = {{"n_predict", nPredict}, {"prompt", std::string(prompt)}, {"seed", seed}};
  std::string dir = jobFolder("benchmark");
  Generation g = runLlama(ctx, MarshalJSON(payload), dir, StdoutOnly::No);
  std::error_code ec;
  fs::remove_all(PathFromUTF8(dir), ec);
  return g;
}

Generation Executor::runLlama(const Context& ctx, std::string_view payload, std::string_view jobDir,
                              StdoutOnly stdoutOnly) const {
  std::string prompt, model;
  int64_t seed = 0, nPredict = 0;
  if (Error err = detail::decodePayload(payload, {{"prompt", &prompt},
                                          {"seed", &seed},
                                          {"n_predict", &nPredict},
                                          {"model_path", &model}})) {
    return failed(Wrapf(err, "llama payload: {}", err));
  }
  if (nPredict <= 0) return failed(Error::New("llama payload requires n_predict > 0"));
  if (!model.empty()) {
    auto checked = input(model);
    if (!checked) return failed(Wrapf(checked.error(), "llama payload: {}", checked.error()));
    model = std::move(*checked);
  } else {
    model = modelPath_;
  }
  if (model.empty()) return failed(Error::New("llama model path is empty"));

  process::Options opts;
  opts.program = llamaCLI_;
  opts.args = LlamaArgs(model, prompt, seed, nPredict);
  opts.stdout_to = process::Stream::Capture;
  opts.stderr_to = stdoutOnly == StdoutOnly::Yes ? process::Stream::Discard : process::Stream::Capture;
  opts.capture_limit = kMaxGeneration;
  auto ran = run(ctx, std::move(opts), {model}, std::string(jobDir));
  if (!ran) return failed(Wrapf(ran.error(), "llama-cli: {}", ran.error()));
  process::Completion& run = *ran;
  // Output past the cap ended the program: that, not the kill, is why.
  Error err = run.error;
  if (run.out_truncated || run.err_truncated) {
    err = Errorf("standard {} larger than {} bytes", run.out_truncated ? "output" : "error", kMaxGeneration);
  }
  if (err) return failed(Wrapf(err, "llama-cli: {}", err), std::move(run.err_out));
  return Generation{std::move(run.out), std::move(run.err_out), Error()};
}

Result<std::string> Executor::runBlender(const Context& ctx, const client::Job& job) const {
  std::string blendFile;
  int64_t frame = 0;
  if (Error err = detail::decodePayload(job.Payload, {{"blend_file", &blendFile}, {"frame", &frame}})) {
    return Fail(Wrapf(err, "blender payload: {}", err));
  }
  if (blendFile.empty()) return Fail(Error::New("blender payload requires blend_file"));
  // An absolute path never begins with "-", which Blender would read as one
  // of its options (--python-expr and the like).
  auto checked = input(blendFile);
  if (!checked) return Fail(Wrapf(checked.error(), "blender payload: {}", checked.error()));
  blendFile = std::move(*checked);
  if (Error err = MkdirAll(PathFromUTF8(workDir_), fs::perms(0750))) return Fail(err);
  // The frame is rendered in the job's own folder, so only what this run
  // wrote can be hashed.
  std::string dir = jobFolder(fmt::format("job_{}", job.ID));

  process::Options opts;
  opts.program = blenderPath_;
  opts.args = BlenderArgs(blendFile, joinPath(dir, fmt::format("job_{}_####", job.ID)), frame);
  opts.stdout_to = process::Stream::Capture;
  opts.capture_limit = kMaxRenderLog;
  auto ran = run(ctx, std::move(opts), {blendFile}, dir);
  clearScratch(dir);
  if (!ran) return Fail(Wrapf(ran.error(), "blender: {}", ran.error()));
  process::Completion& run = *ran;
  if (run.out_truncated) run.error = Errorf("output larger than {} bytes", kMaxRenderLog);
  if (run.error) return Fail(Wrapf(run.error, "blender: {} ({})", run.error, run.out));

  // Blender fills #### with the frame padded to four digits and adds ".png";
  // should a build name the file otherwise, the job's first frame file counts.
  auto sum = hashFile(joinPath(dir, fmt::format("job_{}_{:04d}.png", job.ID, frame)));
  if (sum) return sum;
  Error readErr = sum.error();
  auto names = listMatching(dir, fmt::format("job_{}_", job.ID), ".png");
  if (!names || names->empty()) return Fail(Wrapf(readErr, "rendered file: {}", readErr));
  return hashFile(joinPath(dir, names->front()));
}

}  // namespace zent::executor
