// The node's answers as the ledger registration reads them: a JSON-RPC reply
// to request 1 under any HTTP status, then its result read as a quantity,
// as data, as a receipt's status and as isRegistered's return data. An
// answer is only ever taken under a 2xx status and with our id, and what it
// hands on is the reply's own result member.
// Input: one byte for the status, then the body.

#include <array>

#include "chain/chain.h"
#include "chain/abi.h"
#include "chain/rpc.h"
#include "fuzz/fuzz.h"

using namespace zent;

namespace {

constexpr std::array<int, 8> kStatuses = {200, 201, 204, 299, 400, 404, 500, 502};

const chain::abi::ABI& ledger() {
  static const chain::abi::ABI abi = *chain::abi::ABI::Parse(chain::kLedgerABI);
  return abi;
}

void readResult(const Json& result) {
  if (result.is_object() && result.contains("status") && result["status"].is_string()) {
    (void)chain::ParseQuantity(result["status"].get<std::string>());
  }
  if (!result.is_string()) return;
  const std::string text = result.get<std::string>();
  (void)chain::ParseQuantity(text);
  auto data = chain::ParseData(text);
  if (!data) return;
  auto values = ledger().Unpack("isRegistered", *data);
  if (values) {
    ZENT_FUZZ_CHECK(values->size() == 1 && std::holds_alternative<bool>(values->front()));
    ZENT_FUZZ_CHECK(data->size() >= 32 && static_cast<uint8_t>((*data)[31]) <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % kStatuses.size()];
  std::string_view body = fuzz::Text(data + 1, size - 1);
  auto result = chain::rpc::detail::readReply(status, body, 1);
  if (!result) return 0;
  ZENT_FUZZ_CHECK(status >= 200 && status < 300);
  Json reply = Json::parse(body, nullptr, false);
  ZENT_FUZZ_CHECK(reply.is_object() && reply.contains("id") && reply["id"] == 1);
  ZENT_FUZZ_CHECK(!reply.contains("error") || reply["error"].is_null());
  ZENT_FUZZ_CHECK(reply.contains("result") && reply["result"] == *result);
  readResult(*result);
  return 0;
}
