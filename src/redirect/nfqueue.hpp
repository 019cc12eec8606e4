#pragma once
// Linux packet diversion: netfilter's NFQUEUE through libnetfilter_queue,
// loaded at run time like the Windows driver library. Opening installs the
// rules that feed the queue; closing removes them.
#include <memory>

#include "redirect/nfqueue_rules.hpp"
#include "redirect/packet_driver.hpp"

namespace harrowbay::redirect {

struct NfQueueLibrary;
extern "C" {
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;
}

class NfQueueDriver final : public PacketDriver {
 public:
  // `rules` installs and removes the queueing rules.
  explicit NfQueueDriver(QueueRules rules);
  ~NfQueueDriver() override;

  Error Load(const std::string& path) override;
  void Unload() override;
  void divertListenerReplies(std::uint16_t httpPort, std::uint16_t tlsPort) override;
  // The filter is WinDivert's language and means nothing here: what is queued
  // is fixed by the rules.
  Result<DivertHandle> Open(std::string_view filter, std::uint32_t layer, std::int16_t priority,
                            std::uint64_t flags) override;
  Result<std::uint32_t> Recv(DivertHandle handle, std::span<std::uint8_t> packet, WindivertAddress& addr) override;
  Error Send(DivertHandle handle, std::span<const std::uint8_t> packet, const WindivertAddress& addr) override;
  Error SetParam(DivertHandle handle, std::uint32_t param, std::uint64_t value) override;
  void Shutdown(DivertHandle handle) override;
  void Close(DivertHandle handle) override;

  struct State;

 private:
  static int onPacket(nfq_q_handle* queue, nfgenmsg* message, nfq_data* data, void* self);

  QueueRules rules_;
  std::unique_ptr<NfQueueLibrary> lib_;
  std::unique_ptr<State> state_;
  std::uint16_t httpPort_ = 0;
  std::uint16_t tlsPort_ = 0;
};

// Runs a command without a shell, looking it up in PATH and the sbin folders.
Error runCommand(const Command& command);

// Whether this process may change the network set-up (CAP_NET_ADMIN).
bool hasNetAdmin();

}  // namespace harrowbay::redirect
