// Windows asks nvidia-smi in its three usual places, then the display
// adapters of the registry, then WMI through its COM interface.
#include <windows.h>

#include <cstdlib>

#include "gpu/gpu.h"

namespace zent::gpu {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

Error regError(std::string_view op, std::string_view what, LONG code) {
  return Errorf("{} {}: Windows error {}", op, what, code);
}

// Closes the key when it goes out of scope.
class regKey {
 public:
  regKey() = default;
  regKey(const regKey&) = delete;
  regKey& operator=(const regKey&) = delete;
  ~regKey() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// A REG_SZ or REG_EXPAND_SZ value as written (unexpanded); empty when the
// value is missing or of another type.
std::string stringValue(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS) {
    return "";
  }
  buf.resize(got / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return narrow(buf);
}

// A REG_DWORD or REG_QWORD value; 0 when missing or of another type.
uint64_t integerValue(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  uint64_t v = 0;
  DWORD size = sizeof(v);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) return 0;
  if (type == REG_DWORD && size == sizeof(DWORD)) return static_cast<uint32_t>(v);
  if (type == REG_QWORD && size == sizeof(uint64_t)) return v;
  return 0;
}

RegAdapter readRegAdapter(HKEY key) {
  RegAdapter a;
  a.Name = stringValue(key, L"DriverDesc");
  a.Driver = stringValue(key, L"DriverVersion");
  a.MemoryBytes = integerValue(key, L"HardwareInformation.qwMemorySize");
  a.AdapterRAM = integerValue(key, L"AdapterRAM");
  return a;
}

class liveRegistry final : public RegistryReader {
 public:
  liveRegistry(HKEY root, std::string path) : root_(root), path_(std::move(path)) {}

  Result<std::vector<Card>> DisplayAdapters(const Context& ctx) override {
    if (ctx.Done()) return Fail(ctx.Err());
    regKey cls;
    LONG rc = RegOpenKeyExW(root_, widen(path_).c_str(), 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, cls.out());
    if (rc != ERROR_SUCCESS) return Fail(regError("open", path_, rc));
    auto names = subkeys(cls.get());
    if (!names) return Fail(names.error());
    std::vector<Card> cards;
    for (const std::wstring& name : *names) {
      // The caller ignores a partial list; the error says why it stopped.
      if (ctx.Done()) return Fail(ctx.Err());
      if (!detail::isAdapterSubkey(narrow(name))) continue;
      regKey adapter;
      if (RegOpenKeyExW(cls.get(), name.c_str(), 0, KEY_QUERY_VALUE, adapter.out()) != ERROR_SUCCESS) continue;
      if (auto c = CardFromRegistry(readRegAdapter(adapter.get()))) cards.push_back(std::move(*c));
    }
    return cards;
  }

 private:
  Result<std::vector<std::wstring>> subkeys(HKEY key) const {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      // Registry key names are at most 255 characters.
      wchar_t buf[256];
      DWORD len = 256;
      LONG rc = RegEnumKeyExW(key, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) return names;
      if (rc != ERROR_SUCCESS) return Fail(regError("list sub-keys of", path_, rc));
      names.emplace_back(buf, len);
    }
  }

  HKEY root_;
  std::string path_;
};

}  // namespace

Sources DefaultSources() {
  return Sources{ExecRun, detail::registryAt(detail::Hive::LocalMachine, std::string(detail::kDisplayClassKey)),
                 detail::comWMI()};
}

namespace detail {

System hostSystem() { return System::Windows; }

// Both copies: the system's block, which CreateProcessW hands to children,
// and the C runtime's, which getenv reads.
void setEnv(const std::string& name, const std::string& value) {
  std::wstring n = widen(name), v = widen(value);
  SetEnvironmentVariableW(n.c_str(), v.c_str());
  _wputenv_s(n.c_str(), v.c_str());
}

std::shared_ptr<RegistryReader> registryAt(Hive hive, std::string key) {
  return std::make_shared<liveRegistry>(hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                        std::move(key));
}

}  // namespace detail

}  // namespace zent::gpu
