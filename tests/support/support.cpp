#include "support/support.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/os.h"

namespace zent::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto candidate = fs::temp_directory_path() /
                     ("zent-test-" + std::to_string(detail::ProcessID()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ReadPidFile(const fs::path& p) {
  int pid = 0;
  std::istringstream(ReadFile(p)) >> pid;
  return pid;
}

void WriteFile(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

class LogCapture::Sink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu);
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the newline.
      std::string_view msg = line.size() >= 20 ? line.substr(20) : line;
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      lines.emplace_back(msg);
    }
    cv.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { old_ = log::SetSink(sink_); }
LogCapture::~LogCapture() { log::SetSink(old_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

bool LogCapture::Contains(const std::string& needle) const {
  return Text().find(needle) != std::string::npos;
}

bool LogCapture::WaitFor(const std::string& needle, int timeout_ms) const {
  std::unique_lock lock(sink_->mu);
  return sink_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& l : sink_->lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  detail::SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() {
  detail::SetEnv(name_, old_);
}

fs::path BuildDir() {
  const char* v = std::getenv("ZENT_BUILD_DIR");
  return v ? fs::path(v) : fs::current_path();
}

fs::path SourceDir() {
  const char* v = std::getenv("ZENT_SOURCE_DIR");
  return v ? fs::path(v) : fs::current_path();
}

fs::path SharedDir() { return SourceDir().parent_path() / "shared"; }

}  // namespace zent::testing
