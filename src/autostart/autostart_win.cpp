// Windows: the Run key of HKEY_CURRENT_USER, whose string values Explorer
// runs when the user signs in. The key always exists and is never created.
// Beside it, Explorer\StartupApproved\Run holds the owner's own switch for
// each of them (Task Manager, Settings): a value marked off is not run.
#include <windows.h>

#include "base/utf16.h"
#include "base/winerror.h"
#include "autostart/autostart.h"

namespace zent::autostart {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager and Settings keep the owner's switch for each Run
// value, under the same name. Absent until the owner first uses it.
constexpr wchar_t kApprovedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Those values are twelve bytes; a larger one is not a mark this program
// knows and is not read whole.
constexpr DWORD kApprovedMaxBytes = 64;

// An open key of HKEY_CURRENT_USER, closed on every path.
class runKeyHandle {
 public:
  runKeyHandle(const runKeyHandle&) = delete;
  runKeyHandle& operator=(const runKeyHandle&) = delete;
  ~runKeyHandle() { RegCloseKey(h_); }

  // The Run key, which always exists.
  static Result<std::unique_ptr<runKeyHandle>> open(REGSAM access) {
    auto key = openIfPresent(access, kRunKey, "open Run key");
    if (key && !*key) return Fail(WinError("open Run key", ERROR_FILE_NOT_FOUND));
    return key;
  }
  // The key at `path`; none when it does not exist.
  static Result<std::unique_ptr<runKeyHandle>> openIfPresent(REGSAM access, const wchar_t* path, const char* what) {
    HKEY h = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access, &h);
    if (rc == ERROR_FILE_NOT_FOUND) return std::unique_ptr<runKeyHandle>();
    if (rc != ERROR_SUCCESS) return Fail(WinError(what, static_cast<uint32_t>(rc)));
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

  Result<bool> SwitchedOff(std::string_view name) override {
    auto key = openApproved(KEY_QUERY_VALUE);
    if (!key) return Fail(key.error());
    if (!*key) return false;
    return markedOff((*key)->get(), name);
  }

  // The mark is removed rather than rewritten: a Run value with no
  // StartupApproved value is one the owner never turned off, and starts.
  Error ClearSwitchedOff(std::string_view name) override {
    auto key = openApproved(KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key) return key.error();
    if (!*key) return {};
    auto marked = markedOff((*key)->get(), name);
    if (!marked) return marked.error();
    if (!*marked) return {};
    auto wname = WidenUTF8(name);
    if (!wname) return wname.error();
    LONG rc = RegDeleteValueW((*key)->get(), wname->c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return WinError("delete StartupApproved value", static_cast<uint32_t>(rc));
    }
    return {};
  }

 private:
  // The StartupApproved key, or none when the owner never used the switch.
  static Result<std::unique_ptr<runKeyHandle>> openApproved(REGSAM access) {
    return runKeyHandle::openIfPresent(access, kApprovedKey, "open StartupApproved key");
  }

  static Result<bool> markedOff(HKEY key, std::string_view name) {
    auto wname = WidenUTF8(name);
    if (!wname) return Fail(wname.error());
    BYTE data[kApprovedMaxBytes];
    DWORD type = 0;
    DWORD size = sizeof data;
    LONG rc = RegQueryValueExW(key, wname->c_str(), nullptr, &type, data, &size);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA) return false;
    if (rc != ERROR_SUCCESS) return Fail(WinError("read StartupApproved value", static_cast<uint32_t>(rc)));
    if (type != REG_BINARY) return false;
    return detail::switchedOffMark(std::string_view(reinterpret_cast<const char*>(data), size));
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
