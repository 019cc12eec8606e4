#ifdef _WIN32
#include "platform/tcp_table.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>

#include "platform/library.hpp"

namespace harrowbay::platform {

namespace {

// netstat.exe from the system directory, never from the search path.
Result<std::string> runNetstat() {
  wchar_t sysDir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Error("start netstat.exe: " + systemErrorMessage(GetLastError()));
  std::wstring app = std::wstring(sysDir, n) + L"\\netstat.exe";
  std::wstring cmdLine = L"netstat.exe -ano -p TCP";

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
    return Error("start netstat.exe: " + systemErrorMessage(GetLastError()));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  BOOL started =
      CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  DWORD startErr = GetLastError();
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return Error("start netstat.exe: " + systemErrorMessage(startErr));
  }

  std::string out;
  char buf[8192];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(readEnd);

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (code != 0) return Error("exit status " + std::to_string(code));
  return out;
}

}  // namespace

Result<PortOwners> localPortOwners() {
  auto text = runNetstat();
  if (!text.ok()) return text.error();
  return parseNetstat(*text);
}

std::uint32_t livePortOwner(std::uint16_t port) {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  if (size == 0) return 0;
  std::vector<std::uint8_t> buf(size);
  if (GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) return 0;
  return portOwnerInTcpTable(std::span<const std::uint8_t>(buf.data(), buf.size()), port);
}

}  // namespace harrowbay::platform
#endif
