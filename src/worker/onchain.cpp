#include "worker/onchain.h"

#include <algorithm>

#include "base/log.h"

namespace zent::worker {

using namespace std::chrono_literals;

chain::Ledger deployedLedger(const config::Config& cfg) {
  // The loader refuses a chain ID below 1; an unset one stays 0, which the
  // registration refuses in turn.
  return chain::Ledger{.Contract = cfg.Network.LedgerContract,
                       .ChainID = static_cast<uint64_t>(std::max<int64_t>(cfg.Network.ChainID, 0)),
                       .CAFile = cfg.Network.CAFile};
}

void keepRegistered(const Context& ctx, const config::Config& cfg, const signer::Signer& sig,
                    const chain::Ledger& ledger, const SleepFunc& sleep) {
  if (Error unset = chain::CheckSettings(ledger, cfg.RPCEndpoint, cfg.AgentName)) {
    // Settings stay as they are until the next start: retrying would only
    // say the same thing again for the better part of an hour.
    log::Printf("chain register: {} (a setting; not retried, coordinator registration stands)", unset);
    return;
  }
  int attempts = 0;
  Duration delay = 30s;
  while (!ctx.Done()) {
    Error err = chain::EnsureRegistered(ctx, ledger, cfg.RPCEndpoint, sig, cfg.AgentName, cfg.MetadataURI);
    if (!err) {
      log::Printf("on-chain agent ready {}", sig.AddressHex());
      return;
    }
    if (Is(err, chain::ErrNoGas)) {
      // Not retried in this run: funds rarely arrive within minutes, and the
      // next start asks again.
      log::Print(
          "chain register deferred (zero balance): coordinator registration is enough; on-chain register waits "
          "for funds or settlement");
      return;
    }
    if (Is(err, chain::ErrNoContract)) {
      log::Printf("chain register: {} (a setting; not retried, coordinator registration stands)", err);
      return;
    }
    log::Printf("chain register: {}", err);
    if (++attempts >= kChainAttempts) {
      log::Printf("chain register: stopping after {} attempts (coordinator registration stands)", kChainAttempts);
      return;
    }
    if (!sleep(ctx, delay)) return;
    if (delay < 15min) delay *= 2;
  }
}

}  // namespace zent::worker
