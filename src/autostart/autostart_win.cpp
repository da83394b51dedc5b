// Windows: the Run key of HKEY_CURRENT_USER, whose string values Explorer
// runs when the user signs in. The key always exists and is never created.
#include <windows.h>

#include "base/utf16.h"
#include "base/winerror.h"
#include "autostart/autostart.h"

namespace zent::autostart {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The open Run key, closed on every path.
class runKeyHandle {
 public:
  runKeyHandle(const runKeyHandle&) = delete;
  runKeyHandle& operator=(const runKeyHandle&) = delete;
  ~runKeyHandle() { RegCloseKey(h_); }

  static Result<std::unique_ptr<runKeyHandle>> open(REGSAM access) {
    HKEY h = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &h);
    if (rc != ERROR_SUCCESS) return Fail(WinError("open Run key", static_cast<uint32_t>(rc)));
    return std::unique_ptr<runKeyHandle>(new runKeyHandle(h));
  }
  HKEY get() const { return h_; }

 private:
  explicit runKeyHandle(HKEY h) : h_(h) {}
  HKEY h_;
};

class runKey final : public Store {
 public:
  Result<std::optional<std::string>> Get(std::string_view name) override {
    auto key = runKeyHandle::open(KEY_QUERY_VALUE);
    if (!key) return Fail(key.error());
    auto wname = WidenUTF8(name);
    if (!wname) return Fail(wname.error());
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegQueryValueExW((*key)->get(), wname->c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return Fail(WinError("read Run value", static_cast<uint32_t>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Errorf("read Run value: unexpected type {}", type));
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegQueryValueExW((*key)->get(), wname->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc != ERROR_SUCCESS) return Fail(WinError("read Run value", static_cast<uint32_t>(rc)));
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return NarrowUTF16(buf);
  }

  Error Set(std::string_view name, std::string_view command) override {
    auto key = runKeyHandle::open(KEY_SET_VALUE);
    if (!key) return key.error();
    auto wname = WidenUTF8(name);
    if (!wname) return wname.error();
    auto data = WidenUTF8(command);
    if (!data) return data.error();
    LONG rc = RegSetValueExW((*key)->get(), wname->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data->c_str()),
                             static_cast<DWORD>((data->size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return WinError("write Run value", static_cast<uint32_t>(rc));
    return {};
  }

  Error Delete(std::string_view name) override {
    auto key = runKeyHandle::open(KEY_SET_VALUE);
    if (!key) return key.error();
    auto wname = WidenUTF8(name);
    if (!wname) return wname.error();
    LONG rc = RegDeleteValueW((*key)->get(), wname->c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return WinError("delete Run value", static_cast<uint32_t>(rc));
    return {};
  }
};

}  // namespace

Store& SystemStore() {
  static runKey store;
  return store;
}

// Windows has no service manager that starts a user's programs at sign-in:
// the Run value is the one way.
bool StartedByServiceManager() { return false; }

Result<std::string> Executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(WinError("GetModuleFileNameW", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return NarrowUTF16(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zent::autostart
