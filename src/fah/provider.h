// The Folding@home idle provider ("fah"): it brings the client up in the
// background (installation, then the start on a free loopback port),
// remembers whether the arbitration wants it paused, reports its health for
// the heartbeat and the tray, and keeps the client alive for as long as its
// context lives.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "fah/control.h"
#include "fah/install.h"
#include "publicgood/switcher.h"

namespace zent::fah {

struct Options {
  bool Enabled = false;
  int64_t TeamID = 0;
  std::string User;
  // The client's data directory; "fah" when empty.
  std::string DataDir;
  // A client program to run without installation; empty installs the
  // pinned release.
  std::string BinaryPath;
  // Preferred local API port; 7396 when 0 or less.
  int HTTPPort = 0;
  // Where the pinned release comes from: mirrors, pins, download hosts.
  deploy::Network Network;
  // The download client; none means mirror::NewClient(Network).
  std::optional<mirror::Client> Client;
};

// State and error text, as the heartbeat carries them.
using HealthState = std::pair<std::string, std::string>;

class Provider final : public publicgood::Provider, public publicgood::Failable {
 public:
  // Use Open.
  Provider(const Context& ctx, Options opt);
  // Ends the start task and the client.
  ~Provider() override;
  // The same, for a provider that lives on (the worker's cells keep it for
  // the life of the process): once it returns no task of it runs.
  void Close();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::string ID() const override { return "fah"; }
  // "error" (with the text), "paused", "running", "starting" or "idle".
  HealthState Health();
  // With a start under way: errNotReady (the start honours the wish). With
  // no client and no start under way nothing folds: no error.
  Error Pause(const Context& ctx) override;
  // With no client yet: starts one and returns errNotReady.
  Error Resume(const Context& ctx) override;
  // Clears the error; the next Resume starts a client when none runs.
  void Retry() override;
  // The last start failed: no client folds until Retry.
  bool Failed() const override;

  const Options& Opts() const { return opt_; }

 private:
  friend std::shared_ptr<Provider> Open(const Context& ctx, Options opt, bool startNow);

  void setErr(const Error& err);
  void kick();
  void boot();
  // Records a start failure; logs it unless the worker is stopping.
  void failed(const Error& err);

  Context ctx_;
  CancelFunc cancel_;
  const Options opt_;
  mutable std::mutex mu_;
  std::shared_ptr<runtimeCtrl> rt_;
  bool wantPause_ = false;
  bool started_ = false;
  std::string errMsg_;
  // The start task of the latest start; a start joins the one before.
  std::thread boot_;
};

// Applies the defaults and, with `startNow`, starts the client.
std::shared_ptr<Provider> Open(const Context& ctx, Options opt, bool startNow);

}  // namespace zent::fah
