#include "instance/instance.h"

#include <mutex>

#include "base/text.h"

namespace zent::instance {

const Error ErrAlreadyRunning = Error::New("worker already running");

namespace {

struct Activation {
  std::mutex mu;
  std::function<void()> show, retry;
};

Activation& activation() {
  static Activation* a = new Activation;  // the watcher uses it until the process ends
  return *a;
}

}  // namespace

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}

void Lock::Release() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

std::string sidSuffix(std::string_view sid) {
  std::string out;
  for (char c : TrimSpace(sid)) {
    if (c != '/' && c != ':' && c != '\\') out.push_back(c);
  }
  return out.empty() ? "" : "-" + out;
}

std::string MutexName(std::string_view sid, std::string_view card) {
  std::string name = "Local\\ZENT-GPU-Worker" + sidSuffix(sid);
  if (!card.empty()) name += "-" + std::string(card);
  return name;
}

std::string EventName(std::string_view sid, std::string_view card) { return MutexName(sid, card) + "-show"; }

std::string CardLockName(std::string_view key) { return "ZENT-GPU-Worker-Card-" + std::string(key); }

Error classifyMutex(bool handle, uint32_t code, const Error& callError, uint32_t exists, uint32_t denied) {
  if (code != 0 && (code == exists || code == denied)) return ErrAlreadyRunning;
  if (handle) return code != 0 ? callError : Error();
  if (code != 0) return callError;
  return Error::New("CreateMutex returned a null handle");
}

void OnActivate(std::function<void()> fn) { OnRequest(Request::Show, std::move(fn)); }

void OnRequest(Request r, std::function<void()> fn) {
  std::lock_guard lock(activation().mu);
  (r == Request::Show ? activation().show : activation().retry) = std::move(fn);
}

void fireActivate() { fire(Request::Show); }

void fire(Request r) {
  std::function<void()> fn;
  {
    std::lock_guard lock(activation().mu);
    fn = r == Request::Show ? activation().show : activation().retry;
  }
  if (fn) fn();
}

char requestByte(Request r) { return r == Request::Show ? 1 : 2; }

std::optional<Request> byteRequest(char b) {
  if (b == requestByte(Request::Show)) return Request::Show;
  if (b == requestByte(Request::Retry)) return Request::Retry;
  return std::nullopt;
}

std::string RetryEventName(std::string_view sid, std::string_view card) { return MutexName(sid, card) + "-retry"; }

}  // namespace zent::instance
