#include "redirect/windivert.hpp"

#include <algorithm>
#include <limits>

namespace harrowbay::redirect {

namespace {

constexpr std::uintptr_t kInvalidHandle = std::numeric_limits<std::uintptr_t>::max();
constexpr std::uintptr_t kShutdownBoth = 3;

template <typename Proc>
Proc resolve(platform::LibraryHandle lib, const char* name) {
  return reinterpret_cast<Proc>(platform::librarySymbol(lib, name));
}

Error missing(const char* name) { return Error(std::string(name) + " is not available in the WinDivert library"); }

// The error a failed call left in the thread's last-error code, else `fallback`.
Error lastError(const char* fallback) {
  std::uint32_t code = platform::lastSystemError();
  return Error(code != 0 ? platform::systemErrorMessage(code) : fallback);
}

std::uintptr_t toArg(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

std::uintptr_t clampLength(std::size_t n) {
  return std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

WinDivertLibrary::~WinDivertLibrary() { Unload(); }

Error WinDivertLibrary::Load(const std::string& path) {
  if (library_) return Error();
  auto lib = platform::loadLibrary(path);
  if (!lib.ok()) return Error::wrap("failed to load " + path, lib.error());
  library_ = *lib;
  procOpen_ = resolve<Proc4>(library_, "WinDivertOpen");
  procRecv_ = resolve<Proc5>(library_, "WinDivertRecv");
  procSend_ = resolve<Proc5>(library_, "WinDivertSend");
  procShutdown_ = resolve<Proc2>(library_, "WinDivertShutdown");
  procSetParam_ = resolve<Proc3>(library_, "WinDivertSetParam");
  procClose_ = resolve<Proc1>(library_, "WinDivertClose");
  return Error();
}

void WinDivertLibrary::Unload() {
  if (!library_) return;
  platform::freeLibrary(library_);
  library_ = nullptr;
  procOpen_ = nullptr;
  procRecv_ = nullptr;
  procSend_ = nullptr;
  procShutdown_ = nullptr;
  procSetParam_ = nullptr;
  procClose_ = nullptr;
}

Result<DivertHandle> WinDivertLibrary::Open(std::string_view filter, std::uint32_t layer, std::int16_t priority,
                                            std::uint64_t flags) {
  if (filter.find('\0') != std::string_view::npos) return Error("invalid argument");
  if (!procOpen_) return missing("WinDivertOpen");
  std::string text(filter);
  platform::clearLastSystemError();
  std::uintptr_t h =
      procOpen_(toArg(text.c_str()), layer, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(priority)),
                static_cast<std::uintptr_t>(flags));
  if (h != 0 && h != kInvalidHandle) return h;
  return lastError("WinDivertOpen returned invalid handle");
}

Result<std::uint32_t> WinDivertLibrary::Recv(DivertHandle handle, std::span<std::uint8_t> packet,
                                             WindivertAddress& addr) {
  if (packet.empty()) return Error("packet buffer is empty");
  if (handle == 0) return Error("invalid WinDivert handle (0)");
  if (!procRecv_) return missing("WinDivertRecv");
  std::uint32_t received = 0;
  platform::clearLastSystemError();
  std::uintptr_t ok =
      procRecv_(handle, toArg(packet.data()), clampLength(packet.size()), toArg(&received), toArg(addr.bytes.data()));
  if (!ok) return lastError("WinDivertRecv failed");
  return received;
}

Error WinDivertLibrary::Send(DivertHandle handle, std::span<const std::uint8_t> packet, const WindivertAddress& addr) {
  if (packet.empty()) return Error();
  if (handle == 0) return Error("cannot send: WinDivert handle is 0");
  if (!procSend_) return missing("WinDivertSend");
  std::uint32_t sent = 0;
  platform::clearLastSystemError();
  std::uintptr_t ok =
      procSend_(handle, toArg(packet.data()), clampLength(packet.size()), toArg(&sent), toArg(addr.bytes.data()));
  if (!ok) return lastError("WinDivertSend failed");
  return Error();
}

Error WinDivertLibrary::SetParam(DivertHandle handle, std::uint32_t param, std::uint64_t value) {
  if (handle == 0) return Error();
  if (!procSetParam_) return missing("WinDivertSetParam");
  platform::clearLastSystemError();
  if (!procSetParam_(handle, param, static_cast<std::uintptr_t>(value))) return lastError("WinDivertSetParam failed");
  return Error();
}

void WinDivertLibrary::Shutdown(DivertHandle handle) {
  if (handle != 0 && procShutdown_) procShutdown_(handle, kShutdownBoth);
}

void WinDivertLibrary::Close(DivertHandle handle) {
  if (handle != 0 && procClose_) procClose_(handle);
}

}  // namespace harrowbay::redirect
