// The node's hexadecimal texts (quantities, data, addresses) read strictly,
// and the transaction encoding built from them: what is accepted formats
// back to a text that reads to the same value, and every RLP item decodes
// to exactly what went in. The first byte chooses the reader.
#include <optional>
#include <string>
#include <vector>

#include "chain/hex.h"
#include "chain/rlp.h"
#include "fuzz/fuzz.h"

using namespace zent;
using chain::Bytes;

namespace {

// One RLP item at the front of `in`: its payload and whether it is a list;
// nullopt when the encoding is malformed or not canonical.
struct Item {
  std::string_view payload;
  bool list = false;
  size_t size = 0;  // bytes of the whole item
};

std::optional<Item> decode(std::string_view in) {
  if (in.empty()) return std::nullopt;
  uint8_t b = static_cast<uint8_t>(in[0]);
  if (b < 0x80) return Item{in.substr(0, 1), false, 1};
  bool list = b >= 0xc0;
  uint8_t base = list ? 0xc0 : 0x80;
  size_t len = 0, head = 1;
  if (b - base <= 55) {
    len = b - base;
  } else {
    size_t lenOfLen = b - base - 55;
    if (lenOfLen > 8 || in.size() < 1 + lenOfLen || in[1] == 0) return std::nullopt;
    for (size_t i = 0; i < lenOfLen; ++i) len = (len << 8) | static_cast<uint8_t>(in[1 + i]);
    if (len <= 55) return std::nullopt;
    head += lenOfLen;
  }
  if (in.size() - head < len) return std::nullopt;
  std::string_view payload = in.substr(head, len);
  // A single byte below 0x80 is its own encoding.
  if (!list && len == 1 && static_cast<uint8_t>(payload[0]) < 0x80) return std::nullopt;
  return Item{payload, list, head + len};
}

void checkString(std::string_view bytes) {
  Bytes enc = chain::rlp::String(bytes);
  auto item = decode(enc);
  ZENT_FUZZ_CHECK(item && !item->list && item->size == enc.size() && item->payload == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto q = chain::ParseQuantity(text)) {
        std::string back = chain::FormatQuantity(*q);
        ZENT_FUZZ_CHECK(chain::ParseQuantity(back) == *q);
        Bytes min = chain::MinimalBytes(*q);
        ZENT_FUZZ_CHECK(min.size() <= 32 && (min.empty() || min[0] != 0));
        ZENT_FUZZ_CHECK(chain::Word(*q).size() == 32);
        Bytes enc = chain::rlp::Uint(*q);
        auto item = decode(enc);
        ZENT_FUZZ_CHECK(item && !item->list && item->size == enc.size() && item->payload == min);
      }
      break;
    case 1:
      if (auto d = chain::ParseData(text)) {
        ZENT_FUZZ_CHECK(chain::ParseData(chain::FormatData(*d)) == *d);
        checkString(*d);
      }
      break;
    case 2:
      if (auto a = chain::ParseAddress(text)) {
        ZENT_FUZZ_CHECK(chain::ParseAddress(chain::FormatAddress(*a)) == *a);
      }
      break;
    case 3: {
      // NUL-separated byte strings, each encoded, then all as one list.
      std::vector<Bytes> items;
      size_t total = 0;
      for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\0', start), text.size());
        std::string_view part = text.substr(start, end - start);
        checkString(part);
        items.push_back(chain::rlp::String(part));
        total += items.back().size();
        start = end + 1;
      }
      Bytes list = chain::rlp::List(items);
      auto item = decode(list);
      ZENT_FUZZ_CHECK(item && item->list && item->size == list.size() && item->payload.size() == total);
      break;
    }
  }
  return 0;
}
