// Win32_VideoController through WMI's own COM interface, in the worker's
// process: no PowerShell started hidden for it (a pattern antivirus
// heuristics flag), and the same three properties the card is made of.
#include <windows.h>
#include <wbemcli.h>

#include <string>
#include <vector>

#include "base/utf16.h"
#include "base/winerror.h"
#include "gpu/gpu.h"

namespace zent::gpu::detail {

namespace {

// Releases a COM interface when it goes out of scope.
template <class T>
class comPtr {
 public:
  comPtr() = default;
  comPtr(const comPtr&) = delete;
  comPtr& operator=(const comPtr&) = delete;
  ~comPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

Error comError(std::string_view step, HRESULT hr) {
  return Errorf("wmi: {}: {}", step, WinErrorText(static_cast<uint32_t>(hr)));
}

// One property in the text form WMI's own tools print: strings as they are,
// unsigned 32-bit numbers (AdapterRAM, which COM hands over as VT_I4) in
// decimal without a sign; empty for null.
std::string propertyText(IWbemClassObject* obj, const wchar_t* name) {
  VARIANT v;
  VariantInit(&v);
  std::string text;
  if (SUCCEEDED(obj->Get(name, 0, &v, nullptr, nullptr))) {
    switch (v.vt) {
      case VT_BSTR:
        if (v.bstrVal != nullptr) text = NarrowUTF16(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal)));
        break;
      case VT_I4:
        text = std::to_string(static_cast<uint32_t>(v.lVal));
        break;
      case VT_UI4:
        text = std::to_string(v.ulVal);
        break;
      default:
        break;
    }
  }
  VariantClear(&v);
  return text;
}

// COM for this thread for the length of one query. A thread that has COM
// already in another mode keeps it (the query works in either).
class comScope {
 public:
  comScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  comScope(const comScope&) = delete;
  comScope& operator=(const comScope&) = delete;
  ~comScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT status() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

// How long each wait for the next instance lasts before the context is
// looked at again.
constexpr long kNextWaitMs = 500;

class comWMIReader final : public WMIReader {
 public:
  Result<std::vector<Card>> Controllers(const Context& ctx) override {
    comScope com;
    if (FAILED(com.status())) return Fail(comError("initialise COM", com.status()));
    comPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.out()));
    if (FAILED(hr)) return Fail(comError("create the locator", hr));
    comPtr<IWbemServices> services;
    BSTR ns = SysAllocString(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
    SysFreeString(ns);
    if (FAILED(hr)) return Fail(comError("connect to ROOT\\CIMV2", hr));
    // The calls go to the WMI service as this user.
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) return Fail(comError("set the proxy's security", hr));
    comPtr<IEnumWbemClassObject> rows;
    BSTR language = SysAllocString(L"WQL");
    BSTR query = SysAllocString(L"SELECT Name, AdapterRAM, DriverVersion FROM Win32_VideoController");
    hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             rows.out());
    SysFreeString(language);
    SysFreeString(query);
    if (FAILED(hr)) return Fail(comError("query Win32_VideoController", hr));
    const std::vector<std::string> header{"Name", "AdapterRAM", "DriverVersion"};
    std::vector<Card> cards;
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      comPtr<IWbemClassObject> row;
      ULONG got = 0;
      hr = rows->Next(kNextWaitMs, 1, row.out(), &got);
      if (hr == WBEM_S_TIMEDOUT) continue;
      if (FAILED(hr)) return Fail(comError("read Win32_VideoController", hr));
      if (got == 0) break;  // WBEM_S_FALSE: no more instances
      std::vector<std::string> record;
      for (const wchar_t* name : {L"Name", L"AdapterRAM", L"DriverVersion"}) {
        record.push_back(propertyText(row.get(), name));
      }
      if (auto c = cardFromWMI(header, record)) cards.push_back(std::move(*c));
    }
    return cards;
  }
};

}  // namespace

std::shared_ptr<WMIReader> comWMI() { return std::make_shared<comWMIReader>(); }

}  // namespace zent::gpu::detail
