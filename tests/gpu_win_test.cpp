// The registry reader against display-adapter keys that the test writes
// under HKEY_CURRENT_USER, shaped like the display class key's sub-keys; and
// the WMI reader against what the system's own WMI client (wmic) shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>

#include "base/text.h"
#include "base/utf16.h"
#include "gpu/gpu.h"
#include "support/support.h"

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

// wmic's table of Win32_VideoController (Name, AdapterRAM, DriverVersion):
// one row of columns per controller, each column as wide as its header or
// longest value, UTF-16 when redirected. AdapterRAM, a uint32, is printed
// signed there; WMI's other clients (PowerShell) print it unsigned.
std::vector<std::vector<std::string>> wmicControllers(const std::filesystem::path& dir) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const auto file = dir / "wmic.txt";
  HANDLE out = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  std::wstring line = L"wmic.exe path Win32_VideoController get Name,AdapterRAM,DriverVersion";
  PROCESS_INFORMATION pi{};
  bool ran = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (ran) {
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
  std::string raw = testing::ReadFile(file);
  if (raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE') raw.erase(0, 2);
  std::wstring wide(raw.size() / 2, L'\0');
  std::memcpy(wide.data(), raw.data(), wide.size() * 2);
  std::vector<std::string> lines;
  for (auto& l : Split(NarrowUTF16(wide), "\n")) {
    if (!TrimSpace(l).empty()) lines.emplace_back(l);
  }
  std::vector<std::vector<std::string>> rows;
  if (lines.empty()) return rows;
  const std::string& header = lines[0];
  std::vector<size_t> starts;
  for (const char* name : {"AdapterRAM", "DriverVersion", "Name"}) starts.push_back(header.find(name));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> row;
    for (size_t c = 0; c < starts.size(); ++c) {
      size_t end = c + 1 < starts.size() ? starts[c + 1] : std::string::npos;
      row.emplace_back(TrimSpace(lines[i].substr(std::min(starts[c], lines[i].size()),
                                                 end == std::string::npos ? end : end - starts[c])));
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(WMIThroughCOM, GivesTheControllersTheSystemsWMIClientShows) {
  testing::TempDir dir;
  auto shown = wmicControllers(dir.path());
  ASSERT_FALSE(shown.empty()) << "wmic listed no video controller";
  std::vector<Card> want;
  for (const auto& row : shown) {
    // AdapterRAM as the unsigned number it is.
    std::string ram = row[0].empty() ? "" : std::to_string(static_cast<uint32_t>(std::stoll(row[0])));
    if (auto c = detail::cardFromWMI(std::vector<std::string>{"Name", "AdapterRAM", "DriverVersion"},
                                     std::vector<std::string>{row[2], ram, row[1]})) {
      want.push_back(*c);
    }
  }
  auto got = detail::comWMI()->Controllers(Background());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, want);
  for (const auto& c : *got) EXPECT_EQ(c.Source, "wmi");

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(detail::comWMI()->Controllers(ended).has_value());
}

}  // namespace
}  // namespace zent::gpu
