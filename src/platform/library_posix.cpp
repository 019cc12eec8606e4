#include "platform/library.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace harrowbay::platform {

Result<LibraryHandle> loadLibrary(const std::string& path) {
  dlerror();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib) return lib;
  const char* why = dlerror();
  return Error("Failed to load " + path + ": " + (why ? why : "unknown error"));
}

void* librarySymbol(LibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return dlsym(library, name);
}

void freeLibrary(LibraryHandle library) {
  if (library) dlclose(library);
}

std::uint32_t lastSystemError() { return static_cast<std::uint32_t>(errno); }

void clearLastSystemError() { errno = 0; }

std::string systemErrorMessage(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

}  // namespace harrowbay::platform
