// The worker's resources as Windows reads them: the application manifest
// (RT_MANIFEST resource 1), the program's icon and its version information.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/utf16.h"
#include "base/version.h"

namespace {

// The manifest embedded in `exe`, or empty when there is none.
std::string embeddedManifest(const std::string& exe) {
  auto wide = zent::WidenUTF8(exe);
  if (!wide) return "";
  HMODULE module = LoadLibraryExW(wide->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return "";
  std::string text;
  if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL data = LoadResource(module, res);
    if (const void* bytes = data != nullptr ? LockResource(data) : nullptr) {
      text.assign(static_cast<const char*>(bytes), SizeofResource(module, res));
    }
  }
  FreeLibrary(module);
  return text;
}

TEST(Manifest, TheWorkerCarriesItsSettings) {
  const char* dir = std::getenv("ZENT_BUILD_DIR");
  ASSERT_NE(dir, nullptr);
  std::string manifest = embeddedManifest(std::string(dir) + "/zent-gpu-worker.exe");
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1 in the worker";
  struct Setting {
    const char* what;
    const char* text;
  } settings[] = {
      {"no elevation", R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"},
      {"Windows 10 and 11", R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"},
      {"Windows 8.1", R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)"},
      {"per-monitor DPI v2",
       R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)"},
      {"per-monitor DPI before v2",
       R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)"},
      {"long paths", R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"},
      {"UTF-8 code page",
       R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)"},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.what);
    EXPECT_NE(manifest.find(s.text), std::string::npos) << manifest;
  }
}

std::string workerPath() {
  const char* dir = std::getenv("ZENT_BUILD_DIR");
  return dir != nullptr ? std::string(dir) + "/zent-gpu-worker.exe" : "";
}

// Explorer's Details tab, Task Manager's names and the start-up list read
// these through version.dll, as this test does.
TEST(Resources, TheWorkerCarriesItsVersionInformation) {
  HMODULE version = LoadLibraryW(L"version.dll");
  ASSERT_NE(version, nullptr);
  auto sizeOf = reinterpret_cast<DWORD(WINAPI*)(LPCWSTR, LPDWORD)>(GetProcAddress(version, "GetFileVersionInfoSizeW"));
  auto infoOf =
      reinterpret_cast<BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID)>(GetProcAddress(version, "GetFileVersionInfoW"));
  auto query = reinterpret_cast<BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT)>(GetProcAddress(version, "VerQueryValueW"));
  ASSERT_TRUE(sizeOf && infoOf && query);
  auto path = zent::WidenUTF8(workerPath());
  ASSERT_TRUE(path);
  DWORD ignored = 0;
  DWORD size = sizeOf(path->c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information in the worker";
  std::string block(size, '\0');
  ASSERT_TRUE(infoOf(path->c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(query(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &fixedSize));
  ASSERT_EQ(fixedSize, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                        "." + std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, zent::kVersion);

  struct Field {
    const wchar_t* name;
    std::string want;
  } fields[] = {
      {L"CompanyName", "ZENT"},
      {L"ProductName", "ZENT GPU Worker"},
      {L"FileDescription", "ZENT GPU Worker"},
      {L"FileVersion", std::string(zent::kVersion)},
      {L"ProductVersion", std::string(zent::kVersion)},
      {L"OriginalFilename", "zent-gpu-worker.exe"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(zent::NarrowUTF16(f.name));
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + f.name;
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(query(block.data(), key.c_str(), reinterpret_cast<LPVOID*>(&value), &length));
    EXPECT_EQ(zent::NarrowUTF16(value), f.want);
  }
  FreeLibrary(version);
}

TEST(Resources, TheWorkerCarriesItsIcon) {
  auto path = zent::WidenUTF8(workerPath());
  ASSERT_TRUE(path);
  HMODULE module = LoadLibraryExW(path->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */), nullptr);
  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(static_cast<HICON>(icon), &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(static_cast<HICON>(icon));
  }
  FreeLibrary(module);
}

}  // namespace
