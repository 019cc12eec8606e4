#pragma once
// Run-time loading of a shared library by file path, and the calling thread's
// last system error, through which such libraries report failures.
#include <cstdint>
#include <string>
#include "base/result.hpp"

namespace harrowbay::platform {

using LibraryHandle = void*;

// Loads the library at `path`. On failure the error reads
// "Failed to load <path>: <system message>".
Result<LibraryHandle> loadLibrary(const std::string& path);

// The address of an exported name, or null when the library has none.
void* librarySymbol(LibraryHandle library, const char* name);

// Frees a loaded library; failures are ignored.
void freeLibrary(LibraryHandle library);

// GetLastError on Windows, errno elsewhere. Clear it before a call that
// reports failure only through it, so a stale code is never blamed.
std::uint32_t lastSystemError();
void clearLastSystemError();

// The system's message for an error code, without trailing punctuation.
std::string systemErrorMessage(std::uint32_t code);

}  // namespace harrowbay::platform
