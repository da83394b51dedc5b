// The worker's registration as an agent on the ledger contract, started
// once the coordinator has accepted the worker. It never holds anything up:
// a failure is retried a few times with growing waits, a missing balance or
// setting is noted once, and the coordinator registration stands either way.
#pragma once

#include "base/context.h"
#include "chain/chain.h"
#include "config/config.h"
#include "signer/signer.h"
#include "worker/register.h"

namespace zent::worker {

// Attempts before the registration gives up for this run.
inline constexpr int kChainAttempts = 8;

// The ledger the deployment names (cfg.Network): its contract and chain.
chain::Ledger deployedLedger(const config::Config& cfg);

// Registers the address of `sig` on `ledger` through cfg.RPCEndpoint as
// cfg.AgentName with cfg.MetadataURI. A setting that is missing or unusable
// is said once and not tried at all; any other failure is retried, waiting
// 30 s after the first, doubling up to 960 s, through `sleep` (false: the
// context ended).
void keepRegistered(const Context& ctx, const config::Config& cfg, const signer::Signer& sig,
                    const chain::Ledger& ledger, const SleepFunc& sleep = SleepCtx);

}  // namespace zent::worker
