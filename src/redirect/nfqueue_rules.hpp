#pragma once
// The netfilter rules that hand packets to the queue: our own chain in the
// raw and mangle tables, hooked into OUTPUT, and nothing else touched.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace harrowbay::redirect {

using Command = std::vector<std::string>;
// Runs one command; the error carries what it printed.
using CommandRunner = std::function<Error(const Command&)>;

inline constexpr const char* kRuleChain = "HARROWBAY";

struct QueueRuleSpec {
  std::uint16_t queue = 0;
  std::uint16_t httpPort = 0;
  std::uint16_t tlsPort = 0;
};

// In the order they must run. The listeners' replies are queued in raw, before
// connection tracking, so tracking sees them already turned back into the
// server's packets; programs' packets are queued in mangle, after it, and
// only in their connection's original direction, which leaves those rewritten
// replies alone. --queue-bypass lets traffic flow when no one reads the queue.
std::vector<Command> installCommands(const std::string& tool, const QueueRuleSpec& spec);
// Unhooks, empties and deletes the chain in both tables; each step may fail
// harmlessly when the rules are not there.
std::vector<Command> removeCommands(const std::string& tool);

class QueueRules {
 public:
  // `tools` are tried in order until one installs the whole set. Stale rules
  // are looked for only with the tools `inUse` names, as asking a tool whose
  // tables are not there yet would create them.
  QueueRules(CommandRunner run, std::vector<std::string> tools,
             std::function<bool(const std::string& tool)> inUse = nullptr);

  // Clears what an earlier run left behind, then installs.
  Error install(const QueueRuleSpec& spec);
  // Removes the installed rules; safe to call again.
  void remove();
  // Removes our chain from every tool's tables, installed by us or not.
  void removeStale();

 private:
  void removeWith(const std::string& tool);

  CommandRunner run_;
  std::vector<std::string> tools_;
  std::function<bool(const std::string&)> inUse_;
  std::string installedWith_;
};

}  // namespace harrowbay::redirect
