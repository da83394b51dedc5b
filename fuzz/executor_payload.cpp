// A job's payload text through the strict decoder, with the members of
// both job kinds.
#include <string>

#include "executor/executor.h"
#include "fuzz/fuzz.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string prompt, model, blendFile;
  int64_t seed = 0, nPredict = 0, frame = 0;
  (void)executor::detail::decodePayload(
      text, {{"prompt", &prompt}, {"seed", &seed}, {"n_predict", &nPredict}, {"model_path", &model}});
  (void)executor::detail::decodePayload(text, {{"blend_file", &blendFile}, {"frame", &frame}});
  return 0;
}
