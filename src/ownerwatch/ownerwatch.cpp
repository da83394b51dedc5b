#include "ownerwatch/ownerwatch.h"

#include <charconv>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "ownerwatch/nvml.h"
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

namespace detail {

bool fullScreenState(int shellState) {
  enum { busy = 2, d3dFullScreen = 3, presentationMode = 4 };
  return shellState == busy || shellState == d3dFullScreen || shellState == presentationMode;
}

}  // namespace detail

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

namespace detail {

std::optional<GPUProcess> OwnList::Foreign(const std::vector<GPUProcess>& procs, const Thresholds& t,
                                           Clock::time_point now) {
  auto f = ownerwatch::Foreign(procs, own_, t);
  const bool stale = !taken_ || now - *taken_ >= kFresh;
  if (!f && !(stale && ownerwatch::Foreign(procs, {}, t))) return std::nullopt;
  own_ = list_();
  taken_ = now;
  return ownerwatch::Foreign(procs, own_, t);
}

}  // namespace detail

bool TempCap::Observe(Clock::time_point now, std::optional<int64_t> tempC) {
  if (!On()) return false;
  if (!tempC) {
    if (!hot_ || now - lastReading_ < blind_) return false;
    hot_ = false;
    blind_released_ = true;
    coolSince_.reset();
    return true;
  }
  lastReading_ = now;
  blind_released_ = false;
  if (!hot_) {
    if (*tempC < max_) return false;
    hot_ = true;
    coolSince_.reset();
    return true;
  }
  if (*tempC > max_ - kCoolMargin) {
    coolSince_.reset();
    return false;
  }
  if (!coolSince_) coolSince_ = now;
  if (now - *coolSince_ < quiet_) return false;
  hot_ = false;
  coolSince_.reset();
  return true;
}

std::optional<int64_t> Readings::TemperatureC() const {
  int64_t t = temp_.load();
  return t == kNone ? std::nullopt : std::optional<int64_t>(t);
}

void Readings::Publish(bool hot, std::optional<int64_t> tempC) {
  hot_.store(hot);
  if (tempC) temp_.store(*tempC);
}

void Readings::ForgetTemperature() { temp_.store(kNone); }

void IdleWork::Set(bool running) {
  {
    std::lock_guard lock(mu_);
    if (running_ == running) return;
    running_ = running;
  }
  cv_.notify_all();
}

bool IdleWork::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool IdleWork::WaitRunning(const Context& ctx, Duration d) const {
  auto woken = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, After(d), [&] { return running_ || ctx.Done(); });
  return !ctx.Done();
}

bool MayRest(const IdleWork* idle, bool alert) { return idle != nullptr && !alert && !idle->Running(); }

std::optional<int64_t> ParseTemperature(std::string_view out, bool first) {
  std::optional<int64_t> temp;
  int64_t most = -1;
  for (std::string_view line : Split(out, "\n")) {
    auto parts = Split(line, ",");
    if (parts.size() != 2) continue;
    const int64_t mem = count(TrimSpace(parts[0]));
    const int64_t t = count(TrimSpace(parts[1]));
    if (t < 0 || t > 200) continue;  // "[N/A]", or no card's temperature
    if (first) return t;
    if (mem > most) {
      most = mem;
      temp = t;
    }
  }
  return temp;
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

// Where the samples come from: NVML inside the process, or nvidia-smi runs.
class Source {
 public:
  virtual ~Source() = default;
  // The processes on the card; none when the card did not answer.
  virtual std::optional<std::vector<GPUProcess>> Processes(const Context& ctx) = 0;
  virtual std::optional<int64_t> TemperatureC(const Context& ctx) = 0;
  // Whether the temperature costs next to nothing, so that it is read for
  // the status even without a cap.
  virtual bool CheapTemperature() const = 0;
  // A name for a process the listing left unnamed.
  virtual std::string Name(int64_t pid) = 0;
  // Why the card stopped answering, once it has; the source is then of no
  // more use. Empty while it answers.
  virtual std::string Lost() const { return {}; }
  virtual std::string_view Kind() const = 0;
  virtual Duration Every() const = 0;
  virtual Duration Resting() const = 0;
};

class NVMLSource final : public Source {
 public:
  explicit NVMLSource(std::unique_ptr<NVML> nvml) : nvml_(std::move(nvml)) {}
  std::optional<std::vector<GPUProcess>> Processes(const Context&) override { return nvml_->Processes(); }
  std::optional<int64_t> TemperatureC(const Context&) override { return nvml_->TemperatureC(); }
  bool CheapTemperature() const override { return true; }
  std::string Name(int64_t pid) override { return nvml_->ProcessName(pid); }
  std::string Lost() const override { return nvml_->Lost(); }
  std::string_view Kind() const override { return "NVML"; }
  Duration Every() const override { return kNVMLEvery; }
  Duration Resting() const override { return kNVMLResting; }

 private:
  std::unique_ptr<NVML> nvml_;
};

class NvidiaSmiSource final : public Source {
 public:
  explicit NvidiaSmiSource(const Options& opts) : opts_(opts) {
    // A card named is asked alone; otherwise pmon lists every card's
    // processes and the temperature is the offered card's.
    std::vector<std::string> card;
    if (!opts.card.UUID.empty()) {
      card = {"-i", opts.card.UUID};
    } else if (opts.card.Index) {
      card = {"-i", std::to_string(*opts.card.Index)};
    }
    pmon_ = {"pmon", "-c", "1", "-s", "um"};
    pmon_.insert(pmon_.end(), card.begin(), card.end());
    temperature_ = {"--query-gpu=memory.total,temperature.gpu", "--format=csv,noheader,nounits"};
    temperature_.insert(temperature_.end(), card.begin(), card.end());
    oneCard_ = !card.empty();
  }
  std::optional<std::vector<GPUProcess>> Processes(const Context& ctx) override {
    auto out = run(ctx, pmon_);
    if (!out) return std::nullopt;
    // "-i" already narrows pmon to the card; the gpu column keeps a
    // listing that ignored it from counting other cards' processes.
    return OnCard(ParsePmon(*out), opts_.card.Index ? static_cast<int64_t>(*opts_.card.Index) : -1);
  }
  std::optional<int64_t> TemperatureC(const Context& ctx) override {
    auto out = run(ctx, temperature_);
    return out ? ParseTemperature(*out, oneCard_) : std::nullopt;
  }
  // A run of nvidia-smi each time.
  bool CheapTemperature() const override { return false; }
  std::string Name(int64_t) override { return {}; }
  std::string_view Kind() const override { return "nvidia-smi"; }
  Duration Every() const override { return kNvidiaSmiEvery; }
  Duration Resting() const override { return kNvidiaSmiResting; }

 private:
  std::optional<std::string> run(const Context& ctx, const std::vector<std::string>& args) {
    auto [sample, cancel] = WithTimeout(ctx, opts_.timeout);
    auto out = opts_.run(sample, opts_.program, args);
    cancel();
    if (!out) return std::nullopt;
    return std::move(*out);
  }

  const Options& opts_;
  std::vector<std::string> pmon_, temperature_;
  bool oneCard_ = false;
};

enum class Say { Yes, No };

// NVML when it loads and finds the card, else nvidia-smi when there is one;
// the log says which, and why NVML is not used (an attempt to open again
// after the card stopped answering says only what it found).
std::unique_ptr<Source> openSource(Options& opts, Say say = Say::Yes) {
  std::string why;
  if (opts.useNVML) {
    auto nvml = NVML::Open(opts.nvmlLibrary, opts.card);
    if (nvml) {
      if (say == Say::Yes) log::Printf("GPU watch: NVML {0} / 顯示卡監看：NVML {0}", (*nvml)->Version());
      return std::make_unique<NVMLSource>(std::move(*nvml));
    }
    why = nvml.error().Message();
  }
  const std::string en = why.empty() ? "" : " (NVML: " + why + ")";
  const std::string zh = why.empty() ? "" : "（NVML：" + why + "）";
  if (opts.program.empty()) opts.program = findNVIDIA();
  if (opts.program.empty()) {
    if (say == Say::Yes) log::Printf("GPU watch: none{} / 顯示卡監看：無{}", en, zh);
    return nullptr;
  }
  if (say == Say::Yes) log::Printf("GPU watch: nvidia-smi{} / 顯示卡監看：nvidia-smi{}", en, zh);
  return std::make_unique<NvidiaSmiSource>(opts);
}

// A source that stopped answering is dropped and opened again after waits
// that double up to kReopenMost; the log says so once when it is lost and
// once when a source serves again.
class Reopener {
 public:
  // Drops `source` when it says the card is lost.
  void Check(std::unique_ptr<Source>& source, Clock::time_point now) {
    if (!source) return;
    std::string lost = source->Lost();
    if (lost.empty()) return;
    log::Printf("GPU watch: the card stopped answering ({0}); the temperature is unknown until it answers again / "
                "顯示卡監看：顯示卡沒有回應（{0}），恢復回應前溫度未知",
                lost);
    source.reset();
    lost_ = true;
    wait_ = kReopenFirst;
    at_ = AddSat(now, wait_);
  }
  // Opens the source again when it is time.
  void Retry(std::unique_ptr<Source>& source, Options& opts, Clock::time_point now) {
    if (source || !lost_ || now < at_) return;
    source = openSource(opts, Say::No);
    if (source) {
      lost_ = false;
      log::Printf("GPU watch: the card is watched again through {0} / 顯示卡監看：重新透過 {0} 監看顯示卡", source->Kind());
      return;
    }
    wait_ = std::min(wait_ * 2, kReopenMost);
    at_ = AddSat(now, wait_);
  }

 private:
  bool lost_ = false;
  Duration wait_{};
  Clock::time_point at_{};
};

// The program of the first foreign process over a threshold in one sample.
std::optional<std::string> foreignProgram(const Context& ctx, Source& source, detail::OwnList& own, const Options& opts) {
  // A failed sample says nothing: it neither begins owner use nor holds it
  // beyond the quiet period.
  auto procs = source.Processes(ctx);
  if (!procs || procs->empty()) return std::nullopt;
  auto f = own.Foreign(*procs, opts.thresholds, opts.now());
  if (!f) return std::nullopt;
  std::string name = f->Name.empty() ? source.Name(f->PID) : f->Name;
  return name.empty() ? "?" : name;
}

void logOwnerUse(const Detector& det) {
  if (det.Active()) {
    log::Printf("Your own program is using the GPU ({0}); idle work is paused / 你的程式正在使用顯示卡（{0}），閒置工作已暫停",
                det.Program());
  } else {
    log::Print("The GPU is free again; idle work resumes / 顯示卡已空出，閒置工作恢復");
  }
}

void logCap(const TempCap& cap, std::optional<int64_t> tempC) {
  if (cap.Blind()) {
    std::string d = FormatDuration(cap.BlindHold());
    log::Printf("GPU watch: no temperature for {0}; the cap no longer holds idle work / "
                "顯示卡監看：{0} 沒有溫度讀數，溫度上限不再暫停閒置工作",
                d);
  } else if (cap.Hot()) {
    log::Printf("GPU at {0} °C, the cap is {1} °C; idle work is paused / 顯示卡 {0} °C，已達上限 {1} °C，閒置工作已暫停",
                tempC.value_or(0), cap.MaxC());
  } else {
    log::Printf("GPU cooled to {0} °C; idle work resumes / 顯示卡已降到 {0} °C，閒置工作恢復", tempC.value_or(0));
  }
}

}  // namespace

void Watch(const Context& ctx, Options opts) {
  if (!opts.ownerUse && opts.maxTempC <= 0) return;
  if (!opts.run) opts.run = gpu::ExecRun;
  if (!opts.own) opts.own = OwnProcesses;
  if (!opts.fullscreen) opts.fullscreen = detail::hostFullScreen;
  if (!opts.now) opts.now = [] { return Clock::now(); };
  auto source = openSource(opts);
  // On Windows the shell's full-screen state is still worth watching.
  if (!source && (gpu::detail::hostSystem() == gpu::detail::System::Linux || !opts.ownerUse)) return;
  const Duration every = opts.every.value_or(source ? source->Every() : kNvidiaSmiEvery);
  const Duration resting = opts.resting.value_or(opts.every ? *opts.every : source ? source->Resting() : kNvidiaSmiResting);

  Detector det(opts.thresholds);
  TempCap cap(opts.maxTempC, opts.thresholds.Quiet, opts.capBlindHold.value_or(TempCap::kCapBlindHold));
  Reopener reopen;
  // Whether the watch reads the temperature, and the samples in a row that
  // had none.
  const bool wantTemperature = cap.On() || (source && source->CheapTemperature());
  int misses = 0;
  detail::OwnList own(opts.own);
  bool held = false;
  std::string heldProgram;
  // Once the watch lets idle work come back, it runs again before the
  // status watch can have seen it; the watch stays alert meanwhile.
  Clock::time_point alertUntil{};
  while (!ctx.Done()) {
    std::optional<std::string> foreign;
    std::optional<int64_t> temp;
    reopen.Retry(source, opts, opts.now());
    if (source && opts.ownerUse) foreign = foreignProgram(ctx, *source, own, opts);
    if (source && (cap.On() || source->CheapTemperature())) temp = source->TemperatureC(ctx);
    if (ctx.Done()) return;
    const auto now = opts.now();
    reopen.Check(source, now);
    if (det.Observe(now, foreign, opts.ownerUse && opts.fullscreen())) logOwnerUse(det);
    if (cap.Observe(now, temp)) logCap(cap, temp);
    misses = temp ? 0 : misses + 1;
    if (opts.readings) {
      opts.readings->Publish(cap.Hot(), temp);
      if (wantTemperature && misses >= kTemperatureMisses) opts.readings->ForgetTemperature();
    }
    if (det.Active() || cap.Hot()) {
      // Owner use and heat may hold idle work together and end apart: the
      // program named follows the hold in force (none while heat alone
      // holds), so the status never names a program that has left.
      const std::string program = det.Active() ? det.Program() : "";
      if ((!held || program != heldProgram) && opts.changed) opts.changed(true, program);
      held = true;
      heldProgram = program;
    } else if (held) {
      held = false;
      heldProgram.clear();
      alertUntil = AddSat(now, resting);
      if (opts.changed) opts.changed(false, "");
    }
    // A program seen once is looked at again soon: owner use begins with
    // the second sample.
    const bool alert = held || foreign.has_value() || now < alertUntil;
    if (MayRest(opts.idleWork.get(), alert) ? !opts.idleWork->WaitRunning(ctx, resting) : !ctx.Sleep(every)) return;
  }
}

}  // namespace zent::ownerwatch
