// The registry reader against display-adapter keys that the test writes
// under HKEY_CURRENT_USER, shaped like the display class key's sub-keys.
#include <windows.h>

#include <gtest/gtest.h>

#include "gpu/gpu.h"

namespace zent::gpu {
namespace {

class RegistryAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = L"Software\\ZENT-test-gpu-" + std::to_wstring(GetCurrentProcessId());
    cls_ = root_ + L"\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str()); }

  HKEY create(const std::wstring& sub) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (cls_ + L"\\" + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    return h;
  }
  static void setString(HKEY h, const wchar_t* name, const std::wstring& v, DWORD type = REG_SZ) {
    RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  }
  static void setDword(HKEY h, const wchar_t* name, DWORD v) {
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  static void setQword(HKEY h, const wchar_t* name, uint64_t v) {
    RegSetValueExW(h, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  std::string key() const {
    std::string s;
    for (wchar_t c : cls_) s += static_cast<char>(c);
    return s;
  }

  std::wstring root_, cls_;
};

TEST_F(RegistryAdapters, ReadsTheAdapterSubkeys) {
  HKEY basic = create(L"0000");
  setString(basic, L"DriverDesc", L"Microsoft Basic Display Adapter");
  setString(basic, L"DriverVersion", L"10.0.19041.3636");
  HKEY nv = create(L"0001");
  setString(nv, L"DriverDesc", L"NVIDIA GeForce RTX 2060");
  setString(nv, L"DriverVersion", L"31.0.15.3623");
  setQword(nv, L"HardwareInformation.qwMemorySize", 6442450944ull);
  setDword(nv, L"AdapterRAM", 0xFFFFFFFFu);
  HKEY amd = create(L"0002");
  setString(amd, L"DriverDesc", L" AMD Radeon RX 580 ", REG_EXPAND_SZ);
  setDword(amd, L"AdapterRAM", 0xFFFFFFFFu);
  HKEY old = create(L"0003");
  setString(old, L"DriverDesc", L"Old Card");
  setString(old, L"HardwareInformation.qwMemorySize", L"6442450944");
  BYTE raw[4] = {0, 0, 0, 1};
  RegSetValueExW(old, L"AdapterRAM", 0, REG_BINARY, raw, sizeof raw);
  HKEY props = create(L"Properties");
  setString(props, L"DriverDesc", L"NVIDIA Not An Adapter");
  HKEY five = create(L"00040");
  setString(five, L"DriverDesc", L"NVIDIA Not An Adapter Either");
  for (HKEY h : {basic, nv, amd, old, props, five}) RegCloseKey(h);

  auto reader = detail::registryAt(detail::Hive::CurrentUser, key());
  auto cards = reader->DisplayAdapters(Background());
  ASSERT_TRUE(cards.has_value()) << cards.error().Message();
  std::vector<Card> want{{"NVIDIA GeForce RTX 2060", 6144, "31.0.15.3623", "registry"},
                         {"AMD Radeon RX 580", 4095, "", "registry"},
                         {"Old Card", 0, "", "registry"}};
  EXPECT_EQ(*cards, want);

  // Detection takes the registry's best card when nvidia-smi finds nothing.
  Runner none = [](const Context&, const std::string& p, const std::vector<std::string>&) -> Result<std::string> {
    return Fail(Errorf("exec: {}: not found", p));
  };
  EXPECT_EQ(DetectWith(Background(), Sources{none, reader, nullptr}),
            (Card{"NVIDIA GeForce RTX 2060", 6144, "31.0.15.3623", "registry"}));
}

TEST_F(RegistryAdapters, MissingKeyAndEndedContext) {
  auto missing = detail::registryAt(detail::Hive::CurrentUser, key());
  EXPECT_FALSE(missing->DisplayAdapters(Background()).has_value());

  RegCloseKey(create(L"0000"));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto cards = detail::registryAt(detail::Hive::CurrentUser, key())->DisplayAdapters(ctx);
  ASSERT_FALSE(cards.has_value());
  EXPECT_TRUE(cards.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace zent::gpu
