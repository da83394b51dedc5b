#include "unpack/unpack.h"

#include <archive.h>

#include <algorithm>
#include <cstring>

namespace zent::unpack {

void ArchiveFree::operator()(archive* a) const { archive_read_free(a); }

Error ArchiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return Error::New(msg ? msg : "archive read failed");
}

EntryData::EntryData(const Context& ctx, archive* a, int64_t declared) : ctx_(ctx), a_(a), declared_(declared) {}

Result<size_t> EntryData::Read(char* buf, size_t n) {
  for (;;) {
    if (Error err = ctx_.Err()) return Fail(err);
    if (at_ < next_) {
      size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), next_ - at_));
      std::memset(buf, 0, k);
      at_ += static_cast<int64_t>(k);
      return k;
    }
    if (blockLeft_ > 0) {
      size_t k = std::min(n, blockLeft_);
      std::memcpy(buf, block_, k);
      block_ += k;
      blockLeft_ -= k;
      at_ += static_cast<int64_t>(k);
      next_ = at_;
      return k;
    }
    if (end_) {
      if (at_ != declared_) return Fail(Errorf("archive entry holds {} of its declared {} bytes", at_, declared_));
      return size_t{0};
    }
    if (Error err = nextBlock()) return Fail(err);
  }
}

// The next block of data and where it lies in the entry; at the end, where
// the data ends (a sparse entry may close with a hole).
Error EntryData::nextBlock() {
  const void* data = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int r = archive_read_data_block(a_, &data, &size, &offset);
  if (r == ARCHIVE_EOF) {
    end_ = true;
    size = 0;
    offset = std::max<la_int64_t>(offset, at_);
  } else if (r != ARCHIVE_OK) {
    return ArchiveError(a_);
  }
  if (offset < at_) return Error::New("archive entry data out of order");
  if (offset > declared_ || size > static_cast<uint64_t>(declared_ - offset)) {
    return Errorf("archive entry holds more than its declared {} bytes", declared_);
  }
  next_ = offset;
  block_ = static_cast<const char*>(data);
  blockLeft_ = size;
  return {};
}

}  // namespace zent::unpack
