#pragma once
// The WinDivert user-mode library, loaded at run time from a file path and
// called through the entry points it exports.
#include "platform/library.hpp"
#include "redirect/packet_driver.hpp"

namespace harrowbay::redirect {

class WinDivertLibrary final : public PacketDriver {
 public:
  WinDivertLibrary() = default;
  WinDivertLibrary(const WinDivertLibrary&) = delete;
  WinDivertLibrary& operator=(const WinDivertLibrary&) = delete;
  ~WinDivertLibrary() override;

  // "failed to load <path>: Failed to load <path>: <system message>" when the
  // file cannot be loaded. Missing entry points are not reported here; calling
  // one gives an error instead.
  Error Load(const std::string& path) override;
  void Unload() override;

  Result<DivertHandle> Open(std::string_view filter, std::uint32_t layer, std::int16_t priority,
                            std::uint64_t flags) override;
  Result<std::uint32_t> Recv(DivertHandle handle, std::span<std::uint8_t> packet, WindivertAddress& addr) override;
  Error Send(DivertHandle handle, std::span<const std::uint8_t> packet, const WindivertAddress& addr) override;
  Error SetParam(DivertHandle handle, std::uint32_t param, std::uint64_t value) override;
  void Shutdown(DivertHandle handle) override;
  void Close(DivertHandle handle) override;

 private:
  // Every entry point takes and returns pointer-sized values.
  using Proc4 = std::uintptr_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
  using Proc5 = std::uintptr_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
  using Proc3 = std::uintptr_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t);
  using Proc2 = std::uintptr_t (*)(std::uintptr_t, std::uintptr_t);
  using Proc1 = std::uintptr_t (*)(std::uintptr_t);

  platform::LibraryHandle library_ = nullptr;
  Proc4 procOpen_ = nullptr;
  Proc5 procRecv_ = nullptr;
  Proc5 procSend_ = nullptr;
  Proc2 procShutdown_ = nullptr;
  Proc3 procSetParam_ = nullptr;
  Proc1 procClose_ = nullptr;
};

}  // namespace harrowbay::redirect
