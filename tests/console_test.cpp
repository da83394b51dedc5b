#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/text.h"
#include "support/child.h"
#include "support/support.h"

namespace zent::console {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string BOM(utf8BOM);

std::vector<std::string> splitLines(const std::string& text) {
  auto lines = Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Collects what the log file copies to standard error.
class Collect final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text.append(line);
  }
  std::mutex mu;
  std::string text;
};

std::shared_ptr<LogFile> mustOpen(const fs::path& path, std::shared_ptr<log::Sink> errOut = nullptr,
                                  int64_t max = logMaxBytes, int keep = logKeep) {
  auto f = openLog(path.string(), std::move(errOut), max, keep);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
  return f ? *f : nullptr;
}

TEST(OpenLog, ByteOrderMarkOnlyOnAnEmptyFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string after;
  } cases[] = {
      {"new file in new directories", std::nullopt, BOM + "x\n"},
      {"existing empty file", "", BOM + "x\n"},
      {"existing non-empty file", "old\n", "old\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / c.name / "logs" / "worker.log";
    if (c.before) WriteFile(path, *c.before);
    auto f = mustOpen(path);
    ASSERT_TRUE(f);
    f->Write("x\n");
    f->Close();
    EXPECT_EQ(ReadFile(path), c.after);
  }
}

TEST(OpenLog, FailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  WriteFile(dir / "file", "not a directory");
  auto f = openLog((dir / "file" / "logs" / "worker.log").string(), nullptr, 0, 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("file"), std::string::npos) << f.error().Message();
}

TEST(LogFile, RotatesBeforeALineThatWouldPassTheLimit) {
  TempDir dir;
  fs::path path = dir / "worker.log";
  std::string old(5'242'870, 'a');
  WriteFile(path, old);
  auto f = mustOpen(path);
  std::string line = std::string(19, 'b') + "\n";  // 20 bytes: 5,242,890 > 5 MiB
  f->Write(line);
  EXPECT_EQ(ReadFile(path), BOM + line);
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 1)), old);

  // Exactly at the limit is not past it.
  WriteFile(path, std::string(5'242'860, 'c'));
  f = mustOpen(path);
  f->Write(line);
  EXPECT_EQ(ReadFile(path).size(), 5'242'880u);
}

TEST(LogFile, ALineLargerThanTheLimitGoesWholeIntoAFreshFile) {
  TempDir dir;
  fs::path path = dir / "worker.log";
  auto f = mustOpen(path);  // a new file: the mark only, 3 bytes
  std::string huge = std::string(6'000'000, 'h') + "\n";
  f->Write(huge);
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 1)), BOM);
  EXPECT_EQ(ReadFile(path), BOM + huge);

  f->Write("next\n");  // the oversized file rotates again
  EXPECT_EQ(ReadFile(path), BOM + "next\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 1)), BOM + huge);
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 2)), BOM);
}

TEST(LogFile, KeepsThreeRotatedFilesOldestLast) {
  TempDir dir;
  fs::path path = dir / "worker.log";
  auto f = mustOpen(path, nullptr, 16, logKeep);
  for (int i = 0; i <= 4; ++i) f->Write("line " + std::to_string(i) + " xxxx\n");  // 12 bytes each
  f->Close();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"worker.log", "worker.log.1", "worker.log.2", "worker.log.3"}));
  EXPECT_EQ(ReadFile(path), BOM + "line 4 xxxx\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 1)), BOM + "line 3 xxxx\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 3)), BOM + "line 1 xxxx\n");
}

// A log that cannot be moved aside (held open by a scanner on Windows; here
// a directory stands in its way on every host) must not cost the older logs,
// and rotation comes back once it can move again, after a growing pause.
TEST(LogFile, ARotationThatCannotMoveTheFileKeepsTheOlderLogs) {
  TempDir dir;
  fs::path path = dir / "worker.log";
  for (int n = 1; n <= 3; ++n) WriteFile(rotatedName(path.string(), n), "old " + std::to_string(n) + "\n");
  fs::path obstacle = dir / "worker.log.rotating";
  fs::create_directories(obstacle / "in the way");
  auto f = mustOpen(path, nullptr, 16, logKeep);
  for (int i = 0; i < 8; ++i) f->Write("line " + std::to_string(i) + " xxxx\n");  // 12 bytes each
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(ReadFile(rotatedName(path.string(), n)), "old " + std::to_string(n) + "\n");
  std::string grown = ReadFile(path);
  EXPECT_EQ(grown.size(), BOM.size() + 8 * 12u);

  fs::remove_all(obstacle);
  // Two failed tries so far (pauses of 2 and 4 lines): the pause ends with
  // the next line, and the one after rotates.
  f->Write("line 8 xxxx\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 1)), "old 1\n");
  f->Write("line 9 xxxx\n");
  f->Close();
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 1)), grown + "line 8 xxxx\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 2)), "old 1\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 3)), "old 2\n");
  EXPECT_EQ(ReadFile(path), BOM + "line 9 xxxx\n");
  EXPECT_FALSE(fs::exists(obstacle));
}

// A rotation cut short after its first step (the worker killed in
// between) leaves the moved-aside file; the next rotation keeps its lines.
TEST(LogFile, AFileLeftAsideByAnEndedRotationIsKept) {
  TempDir dir;
  fs::path path = dir / "worker.log";
  WriteFile(rotatedName(path.string(), 1), "old 1\n");
  WriteFile(dir / "worker.log.rotating", "left aside\n");
  auto f = mustOpen(path, nullptr, 16, logKeep);
  f->Write("line 0 xxxx\n");
  f->Write("line 1 xxxx\n");  // rotates
  f->Close();
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 1)), BOM + "line 0 xxxx\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 2)), "left aside\n");
  EXPECT_EQ(ReadFile(rotatedName(path.string(), 3)), "old 1\n");
  EXPECT_FALSE(fs::exists(dir / "worker.log.rotating"));
}

TEST(LogFile, EveryLineAlsoReachesStandardErrorAlsoAfterClose) {
  TempDir dir;
  auto errOut = std::make_shared<Collect>();
  fs::path path = dir / "worker.log";
  auto f = mustOpen(path, errOut);
  f->Write("one\n");
  f->Close();
  f->Close();
  f->Write("two\n");
  EXPECT_EQ(ReadFile(path), BOM + "one\n");
  EXPECT_EQ(errOut->text, "one\ntwo\n");
}

// Lines from many threads with rotations among them: every file holds whole
// lines only, none beyond the limit, and standard error got every line.
TEST(LogFile, ConcurrentLinesNeverInterleaveOrStraddleFiles) {
  TempDir dir;
  auto errOut = std::make_shared<Collect>();
  fs::path path = dir / "worker.log";
  const int64_t max = 800;
  auto f = mustOpen(path, errOut, max, 50);
  const int threads = 4, lines = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) f->Write(fmt::format("thread {} line {:03} {}\n", t, i, std::string(t * 7, '.')));
    });
  }
  for (auto& t : ts) t.join();
  f->Close();
  size_t total = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string text = ReadFile(e.path());
    SCOPED_TRACE(e.path().filename().string());
    ASSERT_EQ(text.substr(0, 3), BOM);
    EXPECT_LE(static_cast<int64_t>(text.size()), max);
    ASSERT_EQ(text.back(), '\n');
    for (const auto& line : splitLines(text.substr(3))) {
      EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(threads * lines));
  EXPECT_EQ(std::count(errOut->text.begin(), errOut->text.end(), '\n'), threads * lines);
}

// Setup in a process of its own, with its standard error redirected as a
// user or a service manager would.
class SetupInChild : public ::testing::Test {
 protected:
  std::vector<std::string> runLogger(const std::string& logPath, const testing::ErrorTo& err) {
    testing::TestProgram p({testing::HelperPath("console_logger"), logPath}, err);
    EXPECT_TRUE(p.Started());
    auto out = p.RestOfOutput();
    EXPECT_EQ(p.Wait(), 0);
    return out;
  }
  static std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : splitLines(text)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }
  TempDir dir;
};

TEST_F(SetupInChild, LogFileAndRedirectedEmptyStderrFileBothStartWithTheMark) {
  std::string logPath = (dir / "logs" / "worker.log").string();
  std::string errPath = (dir / "stderr.txt").string();
  runLogger(logPath, {testing::ErrorTo::File, errPath});
  std::string log = ReadFile(logPath), err = ReadFile(errPath);
  ASSERT_EQ(log.substr(0, 3), BOM);
  ASSERT_EQ(err.substr(0, 3), BOM);
  EXPECT_EQ(err.find(BOM, 3), std::string::npos);
  EXPECT_EQ(messages(log.substr(3)), (std::vector<std::string>{"before flush / 關閉前", "second line"}));
  EXPECT_EQ(messages(err.substr(3)),
            (std::vector<std::string>{"before flush / 關閉前", "second line", "after flush"}));
}

TEST_F(SetupInChild, NoMarkOnANonEmptyStderrFileOrAPipe) {
  std::string errPath = (dir / "stderr.txt").string();
  WriteFile(errPath, "earlier\n");
  runLogger((dir / "worker.log").string(), {testing::ErrorTo::File, errPath});
  EXPECT_EQ(ReadFile(errPath).substr(0, 8), "earlier\n");
  EXPECT_EQ(ReadFile(errPath).find(BOM), std::string::npos);

  auto out = runLogger((dir / "worker2.log").string(), {testing::ErrorTo::Stdout, ""});
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.front().substr(0, 3), BOM);
}

TEST_F(SetupInChild, EmptyPathMeansNoFile) {
  std::string errPath = (dir / "stderr.txt").string();
  runLogger("", {testing::ErrorTo::File, errPath});
  EXPECT_EQ(messages(ReadFile(errPath).substr(3)),
            (std::vector<std::string>{"before flush / 關閉前", "second line", "after flush"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(SetupInChild, UnopenableLogIsReportedAndTheWorkerRunsOn) {
  WriteFile(dir / "blocker", "x");
  std::string logPath = (dir / "blocker" / "worker.log").string();
  std::string errPath = (dir / "stderr.txt").string();
  auto out = runLogger(logPath, {testing::ErrorTo::File, errPath});
  EXPECT_EQ(out, std::vector<std::string>{"done"});
  auto lines = messages(ReadFile(errPath).substr(3));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("worker log " + logPath + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[3], "after flush");
}

}  // namespace
}  // namespace zent::console
