#include "redirect/nfqueue_rules.hpp"

#include <fmt/format.h>

namespace harrowbay::redirect {

namespace {

// Waits for the tables' lock instead of failing when another tool holds it.
Command tableCommand(const std::string& tool, const char* table, std::initializer_list<std::string> rest) {
  Command c{tool, "-w", "-t", table};
  c.insert(c.end(), rest);
  return c;
}

// A hook can hold several jumps to our chain after runs that crashed at start.
constexpr int kMaxJumps = 8;

}  // namespace

std::vector<Command> installCommands(const std::string& tool, const QueueRuleSpec& spec) {
  const std::string queue = std::to_string(spec.queue);
  const std::string ports = fmt::format("{},{}", spec.httpPort, spec.tlsPort);
  return {
      tableCommand(tool, "raw", {"-N", kRuleChain}),
      tableCommand(tool, "raw",
                   {"-A", kRuleChain, "-p", "tcp", "-s", "127.0.0.0/8", "!", "-d", "127.0.0.0/8", "-m", "multiport",
                    "--sports", ports, "-j", "NFQUEUE", "--queue-num", queue, "--queue-bypass"}),
      tableCommand(tool, "raw", {"-I", "OUTPUT", "-j", kRuleChain}),
      tableCommand(tool, "mangle", {"-N", kRuleChain}),
      tableCommand(tool, "mangle",
                   {"-A", kRuleChain, "-p", "tcp", "!", "-d", "127.0.0.0/8", "-m", "conntrack", "--ctdir", "ORIGINAL",
                    "-j", "NFQUEUE", "--queue-num", queue, "--queue-bypass"}),
      tableCommand(tool, "mangle", {"-I", "OUTPUT", "-j", kRuleChain}),
  };
}

std::vector<Command> removeCommands(const std::string& tool) {
  std::vector<Command> out;
  for (const char* table : {"mangle", "raw"}) {
    for (int i = 0; i < kMaxJumps; ++i) out.push_back(tableCommand(tool, table, {"-D", "OUTPUT", "-j", kRuleChain}));
    out.push_back(tableCommand(tool, table, {"-F", kRuleChain}));
    out.push_back(tableCommand(tool, table, {"-X", kRuleChain}));
  }
  return out;
}

QueueRules::QueueRules(CommandRunner run, std::vector<std::string> tools, std::function<bool(const std::string&)> inUse)
    : run_(std::move(run)), tools_(std::move(tools)), inUse_(std::move(inUse)) {}

void QueueRules::removeWith(const std::string& tool) {
  bool unhooking = true;
  for (const Command& c : removeCommands(tool)) {
    const bool isUnhook = c[4] == "-D";
    // The first failed unhook means no jump is left in that hook.
    if (isUnhook && !unhooking) continue;
    Error err = run_(c);
    unhooking = isUnhook ? !err : true;
  }
}

void QueueRules::removeStale() {
  for (const std::string& tool : tools_)
    if (!inUse_ || inUse_(tool)) removeWith(tool);
}

Error QueueRules::install(const QueueRuleSpec& spec) {
  removeStale();
  Error last("no rule tool configured");
  for (const std::string& tool : tools_) {
    Error failed;
    for (const Command& c : installCommands(tool, spec)) {
      if (Error err = run_(c)) {
        failed = Error::wrap(fmt::format("{} -t {} {}", tool, c[3], c[4]), err);
        break;
      }
    }
    if (!failed) {
      installedWith_ = tool;
      return Error();
    }
    removeWith(tool);
    last = failed;
  }
  return last;
}

void QueueRules::remove() {
  if (installedWith_.empty()) return;
  removeWith(installedWith_);
  installedWith_.clear();
}

}  // namespace harrowbay::redirect
