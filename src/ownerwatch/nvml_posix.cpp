#include <dlfcn.h>

#include "ownerwatch/nvml.h"

namespace zent::ownerwatch::detail {

Result<void*> openLibrary(const std::string& path) {
  // The driver installs the library under its soname; the unversioned
  // libnvidia-ml.so comes only with development packages.
  const std::string name = path.empty() ? "libnvidia-ml.so.1" : path;
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return Fail(Error::New(why ? why : name + ": cannot be loaded"));
  }
  return library;
}

void* librarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

void closeLibrary(void* library) { ::dlclose(library); }

}  // namespace zent::ownerwatch::detail
