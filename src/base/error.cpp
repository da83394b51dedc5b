#include "base/error.h"

#include <cstring>

namespace zent {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, {}}));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_), {}}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.rep_) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::Wrap(cause, fmt::format("{}: {}", prefix, cause.Message()));
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

Error ErrnoError(std::string_view op, int errnum) {
  return Error::New(fmt::format("{}: {}", op, std::strerror(errnum)));
}

}  // namespace zent
