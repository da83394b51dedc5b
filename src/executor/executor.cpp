#include "executor/executor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/jsonrecord.h"
#include "digest/digest.h"
#include "process/process.h"

namespace zent::executor {

namespace fs = std::filesystem;

namespace {

// A generation's text is the job's result, so a cut-off copy must never be
// submitted as if it were whole; past this size the job fails instead.
constexpr size_t kMaxGeneration = 64u << 20;

Generation failed(Error err, std::string errText = {}) { return Generation{{}, std::move(errText), std::move(err)}; }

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

Executor::Executor(std::string llamaCLI, std::string modelPath, std::string blenderPath, std::string workDir)
    : llamaCLI_(llamaCLI.empty() ? "llama-cli" : std::move(llamaCLI)),
      modelPath_(std::move(modelPath)),
      blenderPath_(blenderPath.empty() ? "blender" : std::move(blenderPath)),
      workDir_(workDir.empty() ? "." : std::move(workDir)) {}

Executor New(std::string llamaCLI, std::string modelPath, std::string blenderPath, std::string workDir) {
  return Executor(std::move(llamaCLI), std::move(modelPath), std::move(blenderPath), std::move(workDir));
}

std::vector<std::string> LlamaArgs(std::string_view model, std::string_view prompt, int64_t seed, int64_t nPredict) {
  return {"-m",     std::string(model), "-p",   std::string(prompt),     "--seed",
          fmt::format("{}", seed),      "--temp", "0",                    "-n",
          fmt::format("{}", nPredict),  "--no-display-prompt"};
}

std::vector<std::string> BlenderArgs(std::string_view blendFile, std::string_view outputPattern, int64_t frame) {
  return {"-b", std::string(blendFile), "-o", std::string(outputPattern), "-F", "PNG", "-f", fmt::format("{}", frame)};
}

Result<std::string> Executor::RunJob(const Context& ctx, const client::Job& job) const {
  if (job.TaskType == "llama_cpp") {
    Generation g = runLlama(ctx, job.Payload, StdoutOnly::Yes);
    if (g.error) return Fail(g.error);
    return std::move(g.out);
  }
  if (job.TaskType == "blender_render") return runBlender(ctx, job);
  return Fail(Errorf("unsupported task type: {}", job.TaskType));
}

Generation Executor::RunLlamaIteration(const Context& ctx, std::string_view prompt, int64_t seed,
                                       int64_t nPredict) const {
  Json payload = {{"n_predict", nPredict}, {"prompt", std::string(prompt)}, {"seed", seed}};
  return runLlama(ctx, MarshalJSON(payload), StdoutOnly::No);
}

Generation Executor::runLlama(const Context& ctx, std::string_view payload, StdoutOnly stdoutOnly) const {
  std::string prompt, model;
  int64_t seed = 0, nPredict = 0;
  if (Error err = detail::decodePayload(payload, {{"prompt", &prompt},
                                          {"seed", &seed},
                                          {"n_predict", &nPredict},
                                          {"model_path", &model}})) {
    return failed(Wrapf(err, "llama payload: {}", err));
  }
  if (nPredict <= 0) return failed(Error::New("llama payload requires n_predict > 0"));
  if (model.empty()) model = modelPath_;
  if (model.empty()) return failed(Error::New("llama model path is empty"));

  process::Options opts;
  opts.program = llamaCLI_;
  opts.args = LlamaArgs(model, prompt, seed, nPredict);
  opts.stdout_to = process::Stream::Capture;
  opts.stderr_to = stdoutOnly == StdoutOnly::Yes ? process::Stream::Discard : process::Stream::Capture;
  opts.capture_limit = kMaxGeneration;
  process::Completion run = process::Run(ctx, opts);
  Error err = run.error;
  if (!err && run.out_truncated) {
    err = Errorf("standard output larger than {} bytes", kMaxGeneration);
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
  // Blender reads a file argument that begins with "-" as one of its options
  // (--python-expr and the like); the same file named from the current
  // directory is only ever a file.
  if (blendFile.starts_with('-')) blendFile = "./" + blendFile;
  if (Error err = MkdirAll(PathFromUTF8(workDir_), fs::perms(0750))) return Fail(err);

  process::Options opts;
  opts.program = blenderPath_;
  opts.args = BlenderArgs(blendFile, joinPath(workDir_, fmt::format("job_{}_####", job.ID)), frame);
  opts.stdout_to = process::Stream::Capture;
  process::Completion run = process::Run(ctx, opts);
  if (run.error) return Fail(Wrapf(run.error, "blender: {} ({})", run.error, run.out));

  // Blender fills #### with the frame padded to four digits and adds ".png";
  // should a build name the file otherwise, the job's first frame file counts.
  auto sum = hashFile(joinPath(workDir_, fmt::format("job_{}_{:04d}.png", job.ID, frame)));
  if (sum) return sum;
  Error readErr = sum.error();
  auto names = listMatching(workDir_, fmt::format("job_{}_", job.ID), ".png");
  if (!names || names->empty()) return Fail(Wrapf(readErr, "rendered file: {}", readErr));
  return hashFile(joinPath(workDir_, names->front()));
}

}  // namespace zent::executor
