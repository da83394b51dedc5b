// What the installers' unpackers share when they read an archive that came
// from the network: the reader's lifetime and errors, an entry's data read
// exactly as its header declares it, and a boundary no exception crosses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"

struct archive;

namespace zent::unpack {

struct ArchiveFree {
  void operator()(archive* a) const;
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The reader's own message, or a general one when it has none.
Error ArchiveError(archive* a);

// The data of the entry whose header `a` has just read, as exactly
// `declared` bytes: the regions a sparse entry leaves out (a hole at its
// end too) read as zeros, and data that ends short of `declared` or runs
// past it is an error. Every read first asks `ctx`, so a stop ends even an
// entry that is all hole.
class EntryData {
 public:
  EntryData(const Context& ctx, archive* a, int64_t declared);
  // Fills `buf` with up to `n` bytes; 0 once all `declared` bytes came.
  Result<size_t> Read(char* buf, size_t n);

 private:
  Error nextBlock();

  const Context ctx_;
  archive* a_;
  const int64_t declared_;
  int64_t at_ = 0;     // bytes given so far
  int64_t next_ = 0;   // where the pending block (or, at the end, the data) begins
  const char* block_ = nullptr;
  size_t blockLeft_ = 0;
  bool end_ = false;
};

// Runs an unpacker (returning Error or a Result) so that nothing it meets
// ends the process: an exception, such as an allocation that failed on a
// hostile archive, becomes an error prefixed with `what`.
template <typename F>
auto Guarded(std::string_view what, F&& unpacker) -> decltype(unpacker()) {
  using R = decltype(unpacker());
  auto failed = [&](std::string_view why) -> R {
    Error err = Errorf("{}: {}", what, why);
    if constexpr (std::is_same_v<R, Error>) {
      return err;
    } else {
      return Fail(std::move(err));
    }
  };
  try {
    return unpacker();
  } catch (const std::bad_alloc&) {
    return failed("out of memory");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace zent::unpack
