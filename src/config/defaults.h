// The ZENT network's built-in settings, all in one place: the services the
// worker talks to when config.yaml and the environment name none, and the
// Folding@home team it folds for.
#pragma once

#include <cstdint>
#include <string_view>

namespace zent::config {

// The coordinator's base URL.
inline constexpr std::string_view kDefaultServerEndpoint = "https://api.zent.network/pool-api";
// The ZENT chain's JSON-RPC endpoint.
inline constexpr std::string_view kDefaultRPCEndpoint = "https://rpc.zent.network/rpc/0";
// The worker metadata document registered with the agent on chain.
inline constexpr std::string_view kDefaultMetadataURI = "https://zent.network/gpu/worker.json";
// The public mining pool, host:port.
inline constexpr std::string_view kPublicPool = "pool.zent.network:3333";

// The network's Folding@home team, how config.yaml names it, and where its
// statistics are published.
inline constexpr int64_t DefaultFAHTeamID = 1066107;
inline constexpr std::string_view kFAHTeamComment = "the ZENT network's Folding@home team";
inline constexpr std::string_view kFAHTeamStatsURL = "https://stats.foldingathome.org/team/1066107";

}  // namespace zent::config
