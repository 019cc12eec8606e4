#ifdef _WIN32
#include "platform/processes.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/library.hpp"
#include "platform/utf16.hpp"

namespace harrowbay::platform {

Result<std::vector<ProcessEntry>> listProcesses() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Error(systemErrorMessage(GetLastError()));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snap, &entry)) {
    Error err(systemErrorMessage(GetLastError()));
    CloseHandle(snap);
    return err;
  }
  std::vector<ProcessEntry> out;
  do {
    // The kernel terminates the name, but a full field must not be overrun.
    std::wstring_view name(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
    ProcessEntry process;
    process.pid = static_cast<std::uint32_t>(entry.th32ProcessID);
    process.name = narrow(name);
    out.push_back(std::move(process));
  } while (Process32NextW(snap, &entry));
  CloseHandle(snap);
  return out;
}

}  // namespace harrowbay::platform
#endif
