#include "ownerwatch/ownerwatch.h"

#include <charconv>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "process/process.h"

namespace zent::ownerwatch {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A count nvidia-smi printed, or -1 for "-" and anything that is not one.
int64_t count(std::string_view s) {
  int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return -1;
  return v;
}

std::optional<size_t> column(const std::vector<std::string_view>& header, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

bool GPUProcess::Compute() const {
  for (std::string_view part : Split(Type, "+")) {
    if (part == "C") return true;
  }
  return false;
}

std::vector<GPUProcess> ParsePmon(std::string_view out) {
  std::vector<GPUProcess> procs;
  std::optional<size_t> gpu, pid, type, sm, fb, command;
  for (std::string_view line : Split(out, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    if (f.empty()) continue;
    if (f[0].starts_with('#')) {
      // The first comment line names the columns; the second gives units.
      if (pid) continue;
      std::vector<std::string_view> names(f.begin(), f.end());
      if (names[0] == "#") {
        names.erase(names.begin());
      } else {
        names[0].remove_prefix(1);
      }
      gpu = column(names, "gpu");
      pid = column(names, "pid");
      type = column(names, "type");
      sm = column(names, "sm");
      fb = column(names, "fb");
      command = column(names, "command");
      continue;
    }
    if (!pid || f.size() <= *pid) continue;
    GPUProcess p;
    p.PID = count(f[*pid]);
    if (p.PID <= 0) continue;  // a GPU without processes
    if (gpu && f.size() > *gpu) p.GPU = count(f[*gpu]);
    if (type && f.size() > *type && f[*type] != "-") p.Type = std::string(f[*type]);
    if (sm && f.size() > *sm) p.SMPercent = count(f[*sm]);
    if (fb && f.size() > *fb) p.MemoryMiB = count(f[*fb]);
    if (command && f.size() > *command) {
      // The last column; a name with blanks spans the rest of the line.
      const char* begin = f[*command].data();
      p.Name = std::string(TrimSpace(std::string_view(begin, line.data() + line.size() - begin)));
    }
    procs.push_back(std::move(p));
  }
  return procs;
}

std::vector<GPUProcess> OnCard(std::vector<GPUProcess> procs, int64_t index) {
  if (index < 0) return procs;
  std::erase_if(procs, [index](const GPUProcess& p) { return p.GPU >= 0 && p.GPU != index; });
  return procs;
}

std::optional<GPUProcess> Foreign(const std::vector<GPUProcess>& procs, const std::set<int64_t>& own,
                                  const Thresholds& t) {
  for (const auto& p : procs) {
    if (own.contains(p.PID)) continue;
    const bool busy = p.SMPercent >= 0 && p.SMPercent >= t.MinPercent;
    const bool holdsComputeMemory = p.Compute() && p.MemoryMiB >= 0 && p.MemoryMiB >= t.MinMiB;
    if (busy || holdsComputeMemory) return p;
  }
  return std::nullopt;
}

bool Detector::Observe(Clock::time_point now, const std::optional<std::string>& foreign, bool fullscreen) {
  const bool over = foreign.has_value() || fullscreen;
  if (over) last_over_ = now;
  if (!active_) {
    over_ = over ? over_ + 1 : 0;
    // The shell's word is not a sample that may spike: it counts at once.
    if (fullscreen || over_ >= 2) {
      active_ = true;
      program_ = fullscreen && !foreign ? std::string(kFullScreenProgram) : *foreign;
      return true;
    }
    return false;
  }
  if (over || now - last_over_ < t_.Quiet) return false;
  active_ = false;
  over_ = 0;
  program_.clear();
  return true;
}

std::set<int64_t> OwnProcesses() {
  const int64_t self = detail::selfPID();
  std::set<int64_t> own{self};
  auto snap = process::Snapshot();
  if (!snap) return own;
  for (uint32_t pid : process::Descendants(*snap, static_cast<uint32_t>(self), process::ParentLinkValid)) {
    own.insert(pid);
  }
  return own;
}

namespace {

std::string findNVIDIA() {
  for (const auto& bin : gpu::detail::nvidiaCommands(gpu::detail::hostSystem())) {
    // LookPath hands a path with a directory back unchecked.
    if (bin.path.find_first_of("/\\") != std::string::npos) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(bin.path, ec)) return bin.path;
      continue;
    }
    if (auto path = process::LookPath(bin.path)) return *path;
  }
  return {};
}

}  // namespace

void Watch(const Context& ctx, Options opts) {
  if (!opts.run) opts.run = gpu::ExecRun;
  if (!opts.own) opts.own = OwnProcesses;
  if (!opts.fullscreen) opts.fullscreen = detail::hostFullScreen;
  if (!opts.now) opts.now = [] { return Clock::now(); };
  if (opts.program.empty()) opts.program = findNVIDIA();
  if (opts.program.empty() && gpu::detail::hostSystem() == gpu::detail::System::Linux) return;

  Detector det(opts.thresholds);
  const std::vector<std::string> args{"pmon", "-c", "1", "-s", "um"};
  while (!ctx.Done()) {
    std::optional<std::string> foreign;
    if (!opts.program.empty()) {
      auto [sample, cancel] = WithTimeout(ctx, opts.timeout);
      auto out = opts.run(sample, opts.program, args);
      cancel();
      // A failed sample says nothing: it neither begins owner use nor holds
      // it beyond the quiet period.
      if (out) {
        auto procs = OnCard(ParsePmon(*out), opts.cardIndex);
        // The process tree is listed only when the card has processes.
        if (!procs.empty()) {
          if (auto f = Foreign(procs, opts.own(), opts.thresholds)) foreign = f->Name.empty() ? "?" : f->Name;
        }
      }
    }
    if (ctx.Done()) return;
    if (det.Observe(opts.now(), foreign, opts.fullscreen())) {
      if (det.Active()) {
        log::Printf("Your own program is using the GPU ({0}); idle work is paused / 你的程式正在使用顯示卡（{0}），閒置工作已暫停",
                    det.Program());
      } else {
        log::Print("The GPU is free again; idle work resumes / 顯示卡已空出，閒置工作恢復");
      }
      if (opts.changed) opts.changed(det.Active(), det.Program());
    }
    if (!ctx.Sleep(opts.every)) return;
  }
}

}  // namespace zent::ownerwatch
