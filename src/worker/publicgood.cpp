#include "worker/publicgood.h"

#include <fmt/ranges.h>

#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "deploy/deploy.h"

namespace zent::worker {

namespace {
void logPair(std::string_view zh, std::string_view en) { log::Printf("{} / {}", zh, en); }
constexpr std::string_view kEarnZH = "閒置顯卡幫醫學研究，同時賺 ZENT";
constexpr std::string_view kEarnEN = "Idle GPUs help medical research and earn ZENT";

// Records why a provider stayed closed; the provider it returns is none.
std::nullptr_t closed(OffReason* off, std::string_view en, std::string_view zh, bool unpinned = false) {
  if (off) *off = {std::string(en), std::string(zh), unpinned};
  return nullptr;
}

// Whether the deployment pins this system's build of an artefact. Without
// the pin every installation refuses it.
bool pinnedHere(const deploy::PinPair& pins) {
  const deploy::Pin* pin = pins.For(deploy::HostOS());
  return pin && !pin->URL.empty() && !pin->SHA256.empty();
}

// With no provider opened the lines above each name one provider; this one
// says plainly that nothing will run on the idle GPU, and why.
void logIdleWorkOff(const std::vector<OffReason>& off) {
  std::vector<std::string_view> en, zh;
  for (const auto& r : off) {
    en.push_back(r.en);
    zh.push_back(r.zh);
  }
  if (en.empty()) {
    en.push_back("no idle provider is configured");
    zh.push_back("沒有設定閒置方案");
  }
  log::Printf("idle work is off: {} / 閒置工作已關閉：{}", fmt::join(en, "; "), fmt::join(zh, "；"));
}
}  // namespace

std::shared_ptr<mining::Provider> openMining(const Context& ctx, const config::Config& cfg, const std::string& user,
                                             bool startNow, OffReason* off) {
  if (!cfg.Mining.Enabled) {
    logPair("已關閉 ZENT 挖礦。閒置顯卡不會增加網路算力。", "ZENT mining is off. An idle GPU will not add hashrate.");
    return closed(off, "ZENT mining is switched off", "ZENT 挖礦已關閉");
  }
  if (user.empty()) {
    log::Print("zent miner: missing worker address, idle mining stays off");
    return closed(off, "ZENT mining has no worker address", "ZENT 挖礦沒有工作者地址");
  }
  if (!pinnedHere(cfg.Network.Pins.MinerPackage) || !pinnedHere(cfg.Network.Pins.Rigel)) {
    // Every start would fail at once on the missing pin; opened anyway, the
    // miner would stand in the switcher as the provider that mines.
    log::Printf("zent miner: this deployment pins no miner package for {}, idle mining stays off / "
                "這個部署沒有為 {} 釘選挖礦套件，閒置挖礦維持關閉",
                deploy::HostOS(), deploy::HostOS());
    return closed(off, "this deployment pins no miner package", "這個部署沒有釘選挖礦套件", true);
  }
  if (!cfg.Mining.Pool.empty()) {
    log::Printf("zent miner: pool {0} (no local node) / 直連礦池 {0}（不在本機跑節點）", cfg.Mining.Pool);
  } else {
    log::Print("zent miner: local stratum (own node) as configured / 依設定使用本機節點與 stratum");
  }
  return mining::Open(ctx, mining::Options{.Enabled = true, .Wallet = user, .DataDir = cfg.Mining.DataDir,
                                           .Pool = cfg.Mining.Pool, .Network = cfg.Network},
                      startNow);
}

std::shared_ptr<fah::Provider> openFAH(const Context& ctx, const config::Config& cfg, const std::string& user,
                                       bool startNow, OffReason* off) {
  if (!cfg.FAH.Enabled) {
    logPair("已關閉 Folding@home。閒置顯卡不會參加醫學研究。",
            "Folding@home is off. Idle GPUs will not join the medical research.");
    return closed(off, "Folding@home is switched off", "Folding@home 已關閉");
  }
  if (cfg.FAH.TeamID <= 0) {
    const std::string& page = cfg.Network.FAHTeamPage;
    logPair("請到 " + page + " 建立 ZENT 團隊，並設定 FAH_TEAM_ID。閒置顯卡才會以該團隊參加醫學研究。",
            "Create the ZENT team at " + page + " and set FAH_TEAM_ID. Idle GPUs then fold under that team.");
    logPair(kEarnZH, kEarnEN);
    return closed(off, "Folding@home has no team", "Folding@home 沒有團隊");
  }
  if (user.empty()) {
    log::Print("fah: missing worker address, idle folding stays off");
    return closed(off, "Folding@home has no worker address", "Folding@home 沒有工作者地址");
  }
  if (!pinnedHere(cfg.Network.Pins.FAHClient)) {
    log::Printf("fah: this deployment pins no Folding@home client for {}, idle folding stays off / "
                "這個部署沒有為 {} 釘選 Folding@home 用戶端，閒置醫學研究維持關閉",
                deploy::HostOS(), deploy::HostOS());
    return closed(off, "this deployment pins no Folding@home client", "這個部署沒有釘選 Folding@home 用戶端", true);
  }
  logPair(kEarnZH, kEarnEN);
  return fah::Open(ctx,
                   fah::Options{.Enabled = true, .TeamID = cfg.FAH.TeamID, .User = user, .DataDir = cfg.FAH.DataDir,
                                .Network = cfg.Network},
                   startNow);
}

PublicGood startPublicGood(const Context& ctx, const config::Config& cfg, const std::string& user,
                           publicgood::SlotFunc inPlatformSlot) {
  if (!cfg.PublicGood.Enabled) {
    logPair("已關閉公益算力。閒置顯卡不會參加醫學研究。",
            "Public-good compute is off. An idle GPU will not join the medical research.");
    return PublicGood{.fold = fah::NewSession(ctx, nullptr)};
  }
  PublicGood pg;
  publicgood::Switcher::ProviderList list;
  std::vector<OffReason> off;
  bool started = false;
  for (const auto& id : cfg.PublicGood.IDs) {
    OffReason why;
    if (id == publicgood::kFAHID) {
      if (auto p = openFAH(ctx, cfg, user, !started, &why)) {
        list.push_back(p);
        pg.folder = p;
        started = true;
      }
    } else if (id == publicgood::kMiningID) {
      if (auto p = openMining(ctx, cfg, user, !started, &why)) {
        list.push_back(p);
        pg.miner = p;
        started = true;
      }
    } else if (id == publicgood::kBOINCID) {
      logPair("BOINC 是下一個公益算力提供者，會接入 Einstein@Home 與 GPUGRID。這一版閒置顯卡先跑 Folding@home。",
              "BOINC is the next public-good provider and will attach Einstein@Home and GPUGRID. This build runs "
              "Folding@home on an idle GPU.");
      why = {"BOINC is not in this build", "這一版沒有 BOINC"};
    }
    if (!why.en.empty()) off.push_back(std::move(why));
  }
  if (list.empty()) logIdleWorkOff(off);
  pg.off = off;
  pg.fold = fah::NewSession(ctx, publicgood::NewSwitcher(cfg.PublicGood.Mode, cfg.PublicGood.Every(), std::move(list),
                                                         {}, std::move(inPlatformSlot)));
  return pg;
}

namespace {

class MinerCell final : public MinerView {
 public:
  explicit MinerCell(std::shared_ptr<mining::Provider> p) : p_(std::move(p)) {}
  std::pair<bool, int64_t> Report() override {
    auto s = p_->Report();
    return {s.Mining, s.HashrateHps};
  }
  std::pair<std::string, std::string> Health() override {
    auto h = p_->Health();
    return {h.State, h.Error};
  }
  void Retry() override { p_->Retry(); }
  void Shutdown(const Context& ctx) override { p_->Shutdown(ctx); }

 private:
  std::shared_ptr<mining::Provider> p_;
};

class FolderCell final : public FolderView {
 public:
  explicit FolderCell(std::shared_ptr<fah::Provider> p) : p_(std::move(p)) {}
  std::pair<std::string, std::string> Health() override { return p_->Health(); }
  void Retry() override { p_->Retry(); }
  void Close() override { p_->Close(); }

 private:
  std::shared_ptr<fah::Provider> p_;
};

}  // namespace

void storeProviders(Cells& cells, const PublicGood& pg) {
  cells.foldPtr.store(std::make_shared<fah::Session>(pg.fold));
  if (pg.miner) cells.mine.store(std::make_shared<MinerCell>(pg.miner));
  if (pg.folder) cells.folderPtr.store(std::make_shared<FolderCell>(pg.folder));
}

void watchOwnerUse(const Context& ctx, const config::Config& cfg, const std::shared_ptr<Cells>& cells, Tasks& tasks,
                   ownerwatch::Options opts) {
  const auto& pg = cfg.PublicGood;
  auto fold = cells->foldPtr.load();
  if ((!pg.YieldToApps && pg.MaxTempC <= 0) || !fold || (!cells->mine.load() && !cells->folderPtr.load())) return;
  opts.thresholds = ownerwatch::Thresholds{.MinPercent = pg.YieldMinPercent,
                                           .MinMiB = pg.YieldMinMiB,
                                           .Quiet = MulSat(pg.YieldQuietSeconds, std::chrono::seconds(1))};
  opts.ownerUse = pg.YieldToApps;
  opts.maxTempC = pg.MaxTempC;
  opts.readings = cells->gpuReadings;
  opts.idleWork = cells->idleWork;
  opts.changed = [cells, fold](bool active, const std::string& program) {
    cells->ownerProgram.store(std::make_shared<const std::string>(program));
    cells->ownerUse.store(active);
    fold->SetOwnerUse(active);
    cells->changed->Notify();
  };
  tasks.Go([ctx, opts = std::move(opts)] { ownerwatch::Watch(ctx, opts); });
}

}  // namespace zent::worker
