#include "tls/trust_check.hpp"

#include "tls/ca.hpp"

namespace harrowbay::tls {

std::string installCertGuideFor(std::string_view certFile) {
  std::string g;
  g += "=== CA 证书安装 ===\n";
  g += "\n";
  g += "安装 Harrowbay CA 证书到 Windows：\n";
  g += "\n";
  g += "方法一 — 使用安装脚本（推荐）:\n";
  g += "  1. 双击 install-ca.bat（不需管理员权限）\n";
  g += "  2. 输入 Y 确认\n";
  g += "\n";
  g += "方法二 — 手动安装:\n";
  g += "  1. 按 Win+R，输入 \"certmgr.msc\" 后回车\n";
  g += "  2. 导航到 \"受信任的根证书颁发机构\" → \"证书\"\n";
  g += "  3. 右键 → \"所有任务\" → \"导入...\"\n";
  g += "  4. 浏览到 ";
  g += certFile;
  g += "\n";
  g += "  5. 完成向导\n";
  g += "\n";
  g += "安装后即时生效，无需重启。\n";
  return g;
}

std::string InstallCertGuide() { return installCertGuideFor(caCertFile()); }

}  // namespace harrowbay::tls
