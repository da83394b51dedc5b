#include "executor/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "digest/digest.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/standins.h"
#include "support/support.h"

namespace zent::executor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LlamaStandin;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Payload(const Json& v) { return MarshalJSON(v); }

client::Job LlamaJob(std::string payload, int64_t id = 1) { return {id, "llama_cpp", std::move(payload)}; }
client::Job BlenderJob(int64_t id, const Json& payload) { return {id, "blender_render", Payload(payload)}; }

class LlamaTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LlamaStandin llama{tmp / "llama"};
  Executor exec{llama.program().string(), llama.model().string(), "", (tmp / "work").string()};
};

TEST(ExecutorTest, DefaultsForEmptySettings) {
  Executor e = New("", "", "", "");
  EXPECT_EQ(e.llamaCLI(), "llama-cli");
  EXPECT_EQ(e.modelPath(), "");
  EXPECT_EQ(e.blenderPath(), "blender");
  EXPECT_EQ(e.workDir(), ".");
}

TEST(ExecutorTest, ArgumentLists) {
  EXPECT_EQ(LlamaArgs("/m/q4.gguf", "say hi", 42, 32),
            (std::vector<std::string>{"-m", "/m/q4.gguf", "-p", "say hi", "--seed", "42", "--temp", "0", "-n", "32",
                                      "--no-display-prompt"}));
  EXPECT_EQ(LlamaArgs("m", "", -1, 1)[5], "-1");
  EXPECT_EQ(BlenderArgs("/s/scene.blend", "work/job_42_####", 7),
            (std::vector<std::string>{"-b", "-Y", "/s/scene.blend", "-o", "work/job_42_####", "-F", "PNG", "-f", "7"}));
}

TEST_F(LlamaTest, ResultIsStandardOutputByteForByte) {
  std::string text = "  leading blanks\r\nline two\n\n\xff\xfe raw bytes\n";
  WriteFile(llama.stdout_file(), text);
  auto result = exec.RunJob(Background(), LlamaJob(Payload({{"prompt", "hi"}, {"seed", 7}, {"n_predict", 16}})));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, text);
  EXPECT_EQ(llama.LastArgs(), LlamaArgs(llama.model().string(), "hi", 7, 16));
}

TEST_F(LlamaTest, PromptArrivesAsOneUnchangedArgument) {
  for (std::string prompt : {"two words", "she said \"no\" and 'yes'", "$HOME `id` $(id) ; rm -rf x | cat &",
                             "-n 5 --temp 1", "back\\slash\\", "", "line\nbreak\ttab", "中文提示 ✓"}) {
    SCOPED_TRACE(prompt);
    auto result = exec.RunJob(Background(), LlamaJob(Payload({{"prompt", prompt}, {"n_predict", 4}})));
    ASSERT_TRUE(result) << result.error().Message();
    auto args = llama.LastArgs();
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[3], prompt);
    EXPECT_EQ(args[5], "0");  // no seed: 0
  }
}

TEST_F(LlamaTest, PayloadModelWinsOverTheSetting) {
  fs::path other = tmp / "llama" / "other.gguf";
  WriteFile(other, "other");
  auto result = exec.RunJob(Background(), LlamaJob(Payload({{"prompt", "p"}, {"n_predict", 1}, {"model_path", other.string()}})));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(llama.LastArgs()[1], other.string());

  // An empty payload model falls back to the setting; unknown members are ignored.
  result = exec.RunJob(Background(),
                       LlamaJob(Payload({{"prompt", "p"}, {"n_predict", 1}, {"model_path", ""}, {"extra", {1, 2}}})));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(llama.LastArgs()[1], llama.model().string());
}

TEST_F(LlamaTest, BadPayloadsStartNothing) {
  // Jobs may name their models from an input folder, and this one names none.
  Executor noModel{llama.program().string(), "", "", (tmp / "work").string(), Jobs{.inputDirs = {tmp.path().string()}}};
  struct Case {
    const char* name;
    const Executor* exec;
    std::string payload;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {"n_predict 0", &exec, R"({"prompt":"p","n_predict":0})", "llama payload requires n_predict > 0"},
      {"n_predict negative", &exec, R"({"prompt":"p","n_predict":-3})", "llama payload requires n_predict > 0"},
      {"n_predict absent", &exec, R"({"prompt":"p"})", "llama payload requires n_predict > 0"},
      {"null payload", &exec, "null", "llama payload requires n_predict > 0"},
      {"null member", &exec, R"({"prompt":"p","n_predict":null})", "llama payload requires n_predict > 0"},
      {"fractional n_predict", &exec, R"({"prompt":"p","n_predict":1.5})",
       "llama payload: json: cannot unmarshal number 1.5 into field n_predict of type int64"},
      {"n_predict as float", &exec, R"({"prompt":"p","n_predict":32.0})",
       "llama payload: json: cannot unmarshal number 32.0 into field n_predict of type int64"},
      {"n_predict as text", &exec, R"({"prompt":"p","n_predict":"32"})",
       "llama payload: json: cannot unmarshal string into field n_predict of type int64"},
      {"n_predict too large", &exec, R"({"prompt":"p","n_predict":18446744073709551615})",
       "llama payload: json: cannot unmarshal number 18446744073709551615 into field n_predict of type int64"},
      {"prompt as number", &exec, R"({"prompt":5,"n_predict":1})",
       "llama payload: json: cannot unmarshal number 5 into field prompt of type string"},
      {"seed as bool", &exec, R"({"prompt":"p","n_predict":1,"seed":true})",
       "llama payload: json: cannot unmarshal bool into field seed of type int64"},
      {"array", &exec, R"([{"n_predict":1}])", "llama payload: json: cannot unmarshal array into an object"},
      {"not JSON", &exec, "n_predict=32", "llama payload: json: ..."},
      {"empty", &exec, "", "llama payload: json: ..."},
      {"trailing text", &exec, R"({"n_predict":1} x)", "llama payload: json: ..."},
      {"no model anywhere", &noModel, R"({"prompt":"p","n_predict":1})", "llama model path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.exec->RunJob(Background(), LlamaJob(c.payload));
    ASSERT_FALSE(result);
    std::string want = c.error;
    if (want.ends_with("...")) {
      EXPECT_TRUE(result.error().Message().starts_with(want.substr(0, want.size() - 3))) << result.error().Message();
    } else {
      EXPECT_EQ(result.error().Message(), want);
    }
  }
  EXPECT_EQ(llama.Calls(), 0);
}

TEST_F(LlamaTest, UnsupportedTaskTypesStartNothing) {
  for (std::string type : {"LLAMA_CPP", "Blender_Render", "", "llama_cpp ", "whisper"}) {
    auto result = exec.RunJob(Background(), {3, type, R"({"prompt":"p","n_predict":1})"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "unsupported task type: " + type);
  }
  EXPECT_EQ(llama.Calls(), 0);
}

TEST_F(LlamaTest, ProgramFailures) {
  // A model the program cannot load: its exit status, no output.
  WriteFile(tmp / "llama" / "empty.gguf", "");
  auto result = exec.RunJob(Background(), LlamaJob(Payload({{"prompt", "p"}, {"n_predict", 1},
                                                           {"model_path", (tmp / "llama" / "empty.gguf").string()}})));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "llama-cli: exit status 1");

  // The benchmark's form keeps standard error of a failed run and no output.
  Generation g = Executor{llama.program().string(), "/nonexistent.gguf", "", "."}.RunLlamaIteration(
      Background(), "p", 42, 32);
  EXPECT_EQ(g.error.Message(), "llama-cli: exit status 1");
  EXPECT_EQ(g.out, "");
  EXPECT_NE(g.err.find("failed to open /nonexistent.gguf"), std::string::npos) << g.err;

  // A program that went away after the start.
  fs::copy_file(llama.program(), tmp / "gone-llama");
  Executor missing{(tmp / "gone-llama").string(), llama.model().string(), "", "."};
  fs::remove(tmp / "gone-llama");
  result = missing.RunJob(Background(), LlamaJob(R"({"prompt":"p","n_predict":1})"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("llama-cli: ")) << result.error().Message();
}

TEST_F(LlamaTest, IterationKeepsBothStreams) {
  Generation g = exec.RunLlamaIteration(Background(), "Benchmark warmup test, fixed input for 30 seconds", 42, 32);
  ASSERT_FALSE(g.error) << g.error.Message();
  EXPECT_EQ(g.out, ReadFile(llama.stdout_file()));
  EXPECT_EQ(g.err, ReadFile(llama.stderr_file()));
  EXPECT_EQ(llama.LastArgs(), LlamaArgs(llama.model().string(), "Benchmark warmup test, fixed input for 30 seconds",
                                        42, 32));
}

// Only what the owner configured runs: an empty setting would run whatever
// program of that name the search path finds.
TEST_F(LlamaTest, AnEmptySettingOffersNothingEvenWithAProgramOnPath) {
  testing::ScopedEnv path("PATH", llama.program().parent_path().string() + ":" + std::getenv("PATH"));
  Executor defaults = New("", llama.model().string(), "", "");
  EXPECT_TRUE(defaults.Offered().empty());
  auto result = defaults.RunJob(Background(), LlamaJob(R"({"prompt":"p","n_predict":2})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "unsupported task type: llama_cpp");
  EXPECT_EQ(llama.Calls(), 0);
  EXPECT_EQ(exec.Offered(), std::vector<std::string>{"llama_cpp"});
}

// A model a payload names must lie in the configured model's folder or
// jobs.input_dirs; a refused one starts nothing.
TEST_F(LlamaTest, APayloadModelOutsideTheInputFoldersStartsNothing) {
  WriteFile(tmp / "home" / "worker.key", "0x00");
  fs::create_symlink(tmp / "home" / "worker.key", tmp / "llama" / "key.gguf");
  for (std::string model : {(tmp / "home" / "worker.key").string(), (tmp / "llama" / "key.gguf").string(),
                            std::string("/etc/passwd"), std::string("relative.gguf"), std::string("/dev/zero")}) {
    SCOPED_TRACE(model);
    auto result = exec.RunJob(Background(), LlamaJob(Payload({{"prompt", "p"}, {"n_predict", 1}, {"model_path", model}})));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message().starts_with("llama payload: input \"" + model + "\": ")) << result.error().Message();
  }
  EXPECT_EQ(llama.Calls(), 0);
}

TEST_F(LlamaTest, CancellingKillsAProgramThatNeverEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, cancel = cancel] {
    testing::Eventually([&] { return llama.Pid() > 0; });
    cancel();
  });
  auto result = exec.RunJob(ctx, LlamaJob(R"({"prompt":"forever","n_predict":2})"));
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "llama-cli: context canceled");
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ProcessAlive(llama.Pid()); }));
}

// Blender stand-ins for what the real one does not do on demand.
class BlenderScriptTest : public ::testing::Test {
 protected:
  fs::path Script(const std::string& body) {
    fs::path p = tmp / "blender";
    WriteFile(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  Executor With(const fs::path& blender) {
    return Executor{"", "", blender.string(), (tmp / "work").string(), Jobs{.inputDirs = {(tmp / "scenes").string()}}};
  }
  void SetUp() override { WriteFile(tmp / "scenes" / "s.blend", "BLENDER"); }
  std::string scene() const { return (tmp / "scenes" / "s.blend").string(); }
  fs::path jobDir(int id) const { return fs::absolute(tmp / "work") / fmt::format("job_{}", id); }

  TempDir tmp;
};

TEST_F(BlenderScriptTest, OtherNamesWithTheJobPrefixAreHashedInNameOrder) {
  // $5 is the output pattern: keep its directory, name the files otherwise.
  auto exec = With(Script("d=$(dirname \"$5\")\n"
                          "printf second > \"$d/job_42_b.png\"\n"
                          "printf first > \"$d/job_42_0007_a.png\"\n"
                          "printf other > \"$d/job_4_0007.png\"\n"
                          "printf not-png > \"$d/job_42_0007.jpg\"\n"));
  auto result = exec.RunJob(Background(), BlenderJob(42, {{"blend_file", scene()}, {"frame", 7}}));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, digest::Sha256Hex("first"));
}

// The scene's own scripts never run (-Y), and a blend file that looks like
// an option is no file at all.
TEST_F(BlenderScriptTest, TheArgumentsNeverLetTheFileRunScripts) {
  auto exec = With(Script("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nprintf png > \"$5\"0001.png\n"));
  auto result = exec.RunJob(Background(), BlenderJob(1, {{"blend_file", scene()}, {"frame", 1}}));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(ReadFile(tmp / "args"),
            "-b\n-Y\n" + scene() + "\n-o\n" + (jobDir(1) / "job_1_####").string() + "\n-F\nPNG\n-f\n1\n");
  for (std::string file : {"--python-expr", "-P"}) {
    auto refused = exec.RunJob(Background(), BlenderJob(1, {{"blend_file", file}, {"frame", 1}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "blender payload: input \"" + file + "\": not an absolute path");
  }
}

// A frame left by an earlier run under the same job ID is never hashed as
// this run's: each run renders into a fresh folder.
TEST_F(BlenderScriptTest, AStaleFrameIsNeverSubmitted) {
  WriteFile(jobDir(42) / "job_42_0007.png", "stale frame");
  auto exec = With(Script("echo 'Saved nothing'\n"));
  auto result = exec.RunJob(Background(), BlenderJob(42, {{"blend_file", scene()}, {"frame", 7}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "rendered file: open " + (jobDir(42) / "job_42_0007.png").string() +
                                          ": No such file or directory");
}

TEST_F(BlenderScriptTest, BadPayloadsAndWorkDirectory) {
  auto exec = With(Script("echo ran >> \"$(dirname \"$0\")/ran\"\n"));
  struct Case {
    std::string payload, error;
  } cases[] = {
      {R"({"frame":1})", "blender payload requires blend_file"},
      {R"({"blend_file":"","frame":1})", "blender payload requires blend_file"},
      {R"({"blend_file":"/s.blend","frame":"1"})",
       "blender payload: json: cannot unmarshal string into field frame of type int64"},
      {R"({"blend_file":"/s.blend","frame":1.25})",
       "blender payload: json: cannot unmarshal number 1.25 into field frame of type int64"},
      {R"("s.blend")", "blender payload: json: cannot unmarshal string into an object"},
  };
  for (const auto& c : cases) {
    auto result = exec.RunJob(Background(), {5, "blender_render", c.payload});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
  }
  EXPECT_FALSE(fs::exists(tmp / "ran"));

  // A work directory that cannot be made: its error as is, nothing started.
  WriteFile(tmp / "file", "x");
  Executor blocked{"", "", (tmp / "blender").string(), (tmp / "file" / "work").string(),
                   Jobs{.inputDirs = {(tmp / "scenes").string()}}};
  auto result = blocked.RunJob(Background(), BlenderJob(5, {{"blend_file", scene()}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "mkdir " + (tmp / "file").string() + ": not a directory");
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST_F(BlenderScriptTest, WorkDirectoryIsMadeWithItsParents) {
  auto exec = Executor{"", "", Script("printf png > \"$5\"0000.png\n").string(), (tmp / "a" / "b" / "work").string(),
                       Jobs{.inputDirs = {(tmp / "scenes").string()}}};
  auto result = exec.RunJob(Background(), BlenderJob(9, {{"blend_file", scene()}}));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, digest::Sha256Hex("png"));
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (auto dir : {tmp / "a", tmp / "a" / "b", tmp / "a" / "b" / "work"}) {
    EXPECT_EQ(unsigned(fs::status(dir).permissions() & fs::perms::mask), 0750u & ~mask) << dir;
  }
}

TEST_F(BlenderScriptTest, CancellingARenderKillsIt) {
  auto exec = With(Script("echo \"Fra:1 rendering\"\necho $$ > \"$(dirname \"$0\")/pid\"\n"
                          "while :; do sleep 1; done\n"));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, cancel = cancel] {
    testing::Eventually([&] { return fs::exists(tmp / "pid") && !ReadFile(tmp / "pid").empty(); });
    cancel();
  });
  auto result = exec.RunJob(ctx, BlenderJob(3, {{"blend_file", scene()}}));
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "blender: context canceled (Fra:1 rendering\n)");
  int pid = std::atoi(ReadFile(tmp / "pid").c_str());
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ProcessAlive(pid); }));
}

// The real Blender of the test machine.
class BlenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scene_ = new fs::path(testing::TinyBlendScene()); }
  static void TearDownTestSuite() { delete scene_; }
  void SetUp() override {
    if (scene_->empty()) GTEST_FAIL() << "Blender could not make the test scene";
  }
  Executor Blender(sandbox::Mode mode) const {
    auto blender = process::LookPath("blender");
    return Executor{"", "", blender ? *blender : "blender", (tmp / "work").string(),
                    Jobs{.sandbox = mode, .inputDirs = {scene_->parent_path().string(), tmp.path().string()}}};
  }
  static fs::path* scene_;
  TempDir tmp;
};
fs::path* BlenderTest::scene_ = nullptr;

// Caged wherever this kernel can build the cage: a real render must work
// inside it.
TEST_F(BlenderTest, RendersOneFrameAndHashesIt) {
  Executor exec = Blender(sandbox::Mode::Auto);
  auto result = exec.RunJob(Background(), BlenderJob(42, {{"blend_file", scene_->string()}, {"frame", 7}}));
  ASSERT_TRUE(result) << result.error().Message();
  fs::path frame = fs::absolute(tmp / "work") / "job_42" / "job_42_0007.png";
  ASSERT_TRUE(fs::exists(frame));
  std::string png = ReadFile(frame);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(*result, digest::Sha256Hex(png));
  EXPECT_EQ(result->size(), 64u);
}

TEST_F(BlenderTest, AFailingBlenderGivesItsStatusAndOutput) {
  Executor exec = Blender(sandbox::Mode::Auto);
  WriteFile(tmp / "broken.blend", "not a blend file");
  auto result = exec.RunJob(Background(), BlenderJob(8, {{"blend_file", (tmp / "broken.blend").string()}}));
  ASSERT_FALSE(result);
  const std::string& msg = result.error().Message();
  EXPECT_TRUE(msg.starts_with("blender: exit status 1 (")) << msg;
  EXPECT_NE(msg.find("File format is not supported"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(")")) << msg;
}

}  // namespace
}  // namespace zent::executor
