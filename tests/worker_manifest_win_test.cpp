// The application manifest as Windows reads it: the RT_MANIFEST resource 1
// of the built worker.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/utf16.h"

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

}  // namespace
