// What nvidia-smi and PowerShell print, and a registry adapter record: the
// readers pick a card or none, and the CSV reader always moves forward.
// nvidia-smi's card list never yields a UUID that could leave the card's
// folder.
// The first byte chooses the reader.
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "gpu/csv.h"
#include "gpu/gpu.h"

using namespace zent;

namespace {

void checkCard(const std::optional<gpu::Card>& card) {
  if (!card) return;
  ZENT_FUZZ_CHECK(card->VRAMMB >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      checkCard(gpu::ParseNVIDIA(text));
      break;
    case 1: {
      auto cards = gpu::ParseWMIOutput(text);
      checkCard(gpu::Best(cards));
      break;
    }
    case 2: {
      gpu::detail::CSVReader reader(text);
      // Each record consumes at least one line, so there are never more
      // records than line ends plus one.
      size_t lines = std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r') + 1;
      size_t records = 0;
      while (reader.Next()) ZENT_FUZZ_CHECK(++records <= lines);
      break;
    }
    case 3: {
      if (text.size() < 16) return 0;
      gpu::RegAdapter a;
      std::memcpy(&a.MemoryBytes, text.data(), 8);
      std::memcpy(&a.AdapterRAM, text.data() + 8, 8);
      text.remove_prefix(16);
      size_t cut = std::min(text.find('\0'), text.size());
      a.Name = std::string(text.substr(0, cut));
      if (cut < text.size()) a.Driver = std::string(text.substr(cut + 1));
      checkCard(gpu::CardFromRegistry(a));
      break;
    }
    case 4:
      for (const gpu::Card& card : gpu::ParseNVIDIACards(text)) {
        checkCard(card);
        ZENT_FUZZ_CHECK(card.Index >= 0);
        std::string folder = gpu::CardFolder(card);
        ZENT_FUZZ_CHECK(folder.find_first_of("/\\.:") == std::string::npos);
      }
      break;
  }
  return 0;
}
