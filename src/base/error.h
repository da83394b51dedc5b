// Errors as values: a message, an optional cause and an identity that
// survives wrapping, so callers can ask Is(err, ErrSomething) through any
// number of "step: cause" layers. Nothing in the worker throws across a
// module boundary; library exceptions are caught where the library is called.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zent {

class Error {
 public:
  // The empty value: no error.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // A new error whose message is `message` and whose cause is `cause`
  // (the message normally already contains the cause's text).
  static Error Wrap(Error cause, std::string message);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Message() const;
  // The wrapped cause; empty when there is none.
  Error Cause() const;
  // True when this error, or any cause below it, is `target` itself.
  bool Is(const Error& target) const;

  // A new error that carries a typed value, for callers that need more than
  // the text (an HTTP status, say); wrapping keeps it reachable through As.
  template <typename T>
  static Error WithDetail(std::string message, T detail) {
    return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, std::move(detail)}));
  }
  // The value of type T carried by this error or the nearest cause below it
  // that carries one (Go's errors.As); nullptr when there is none.
  template <typename T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (const T* v = std::any_cast<T>(&r->detail)) return v;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::any detail{};
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Go's fmt.Errorf with %w: the message is formatted in full (pass the cause
// as an argument where its text belongs) and `cause` stays reachable.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: cause".
Error Wrap(const Error& cause, std::string_view prefix);

// An operating-system error from errno, worded like "open /p: No such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int errnum);
Error ErrnoError(std::string_view op, int errnum);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace zent

template <>
struct fmt::formatter<zent::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zent::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
