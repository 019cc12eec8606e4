#include "redirect/nfqueue_rules.hpp"

#include <gtest/gtest.h>

#include <map>

namespace harrowbay::redirect {
namespace {

std::string joined(const Command& c) {
  std::string out;
  for (const auto& part : c) out += (out.empty() ? "" : " ") + part;
  return out;
}

// Records every command; a command fails when its text contains a key of `failing`.
struct ScriptedShell {
  std::vector<std::string> ran;
  std::map<std::string, std::string> failing;

  CommandRunner runner() {
    return [this](const Command& c) {
      ran.push_back(joined(c));
      for (const auto& [needle, why] : failing)
        if (ran.back().find(needle) != std::string::npos) return Error(why);
      return Error();
    };
  }
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& r : ran)
      if (r.find(needle) != std::string::npos) out.push_back(r);
    return out;
  }
};

const QueueRuleSpec kSpec{7381, 8080, 8081};

TEST(QueueRulesTest, InstallsOwnChainsWithBypassAfterClearingLeftovers) {
  ScriptedShell shell;
  // Nothing is left over: every removal step fails, as iptables does then.
  shell.failing = {{" -D ", "Bad rule"}, {" -F ", "No chain"}, {" -X ", "No chain"}};
  QueueRules rules(shell.runner(), {"iptables"});
  ASSERT_FALSE(rules.install(kSpec));
  const std::vector<std::string> installed(shell.ran.end() - 6, shell.ran.end());
  EXPECT_EQ(installed, (std::vector<std::string>{
                           "iptables -w -t raw -N HARROWBAY",
                           "iptables -w -t raw -A HARROWBAY -p tcp -s 127.0.0.0/8 ! -d 127.0.0.0/8 -m multiport "
                           "--sports 8080,8081 -j NFQUEUE --queue-num 7381 --queue-bypass",
                           "iptables -w -t raw -I OUTPUT -j HARROWBAY",
                           "iptables -w -t mangle -N HARROWBAY",
                           "iptables -w -t mangle -A HARROWBAY -p tcp ! -d 127.0.0.0/8 -m conntrack --ctdir "
                           "ORIGINAL -j NFQUEUE --queue-num 7381 --queue-bypass",
                           "iptables -w -t mangle -I OUTPUT -j HARROWBAY",
                       }));
  // Leftovers were looked for first, in both tables.
  EXPECT_EQ(shell.matching(" -X HARROWBAY").size(), 2u);
  for (const auto& r : shell.ran)
    if (r.find("-j OUTPUT") != std::string::npos || r.find("-t nat") != std::string::npos) ADD_FAILURE() << r;
}

TEST(QueueRulesTest, StaleJumpsAreAllRemovedAndRemovalUndoesEverything) {
  ScriptedShell shell;
  int staleJumps = 3;  // a crashed run left three jumps in the first hook
  QueueRules rules(
      [&](const Command& c) {
        Error err = shell.runner()(c);
        if (c[4] == "-D" && staleJumps-- <= 0) return Error("Bad rule");
        return err;
      },
      {"iptables"});
  rules.removeStale();
  // Three succeed and the fourth, failing, ends the mangle hook; raw gets no more tries.
  EXPECT_EQ(shell.matching("-t mangle -D OUTPUT").size(), 4u);
  EXPECT_EQ(shell.matching("-t raw -D OUTPUT").size(), 1u);

  shell.ran.clear();
  ASSERT_FALSE(rules.install(kSpec));
  shell.ran.clear();
  rules.remove();
  for (const char* step : {"-t mangle -D OUTPUT -j HARROWBAY", "-t mangle -F HARROWBAY", "-t mangle -X HARROWBAY",
                           "-t raw -D OUTPUT -j HARROWBAY", "-t raw -F HARROWBAY", "-t raw -X HARROWBAY"})
    EXPECT_FALSE(shell.matching(step).empty()) << step;
  shell.ran.clear();
  rules.remove();  // a second stop has nothing left to do
  EXPECT_TRUE(shell.ran.empty());
}

TEST(QueueRulesTest, FallsBackToTheNextToolAndReportsWhenNoneWorks) {
  ScriptedShell shell;
  shell.failing = {{"iptables -w -t mangle -A", "Extension NFQUEUE revision 0 not supported"}};
  QueueRules rules(shell.runner(), {"iptables", "iptables-legacy"},
                   [](const std::string& tool) { return tool == "iptables"; });
  Error err = rules.install(kSpec);
  EXPECT_FALSE(err) << err.text();
  // The half-installed set of the first tool was taken away again.
  EXPECT_FALSE(shell.matching("iptables -w -t raw -X HARROWBAY").empty());
  EXPECT_FALSE(shell.matching("iptables-legacy -w -t mangle -A HARROWBAY").empty());
  // The legacy tool was not asked about leftovers before it was needed.
  EXPECT_EQ(shell.matching("iptables-legacy").front(), "iptables-legacy -w -t raw -N HARROWBAY");

  ScriptedShell broken;
  broken.failing = {{"-N HARROWBAY", "Permission denied (you must be root)"}};
  QueueRules none(broken.runner(), {"iptables", "iptables-legacy"});
  err = none.install(kSpec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "iptables-legacy -t raw -N: Permission denied (you must be root)");
}

}  // namespace
}  // namespace harrowbay::redirect
