#include "config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace harrowbay::config {
namespace {

const std::string beside = "/opt/hb/harrowbay.json";
const std::string cwd = "harrowbay.json";

struct LoadCase {
  const char* name;
  std::map<std::string, std::string> files;  // readable candidates and their content
  int64_t port, maxRequests;
  std::string redirect;
  int64_t redirectHTTPPort, redirectTLSPort;
  std::string configFile;
  std::string out;
  std::string err;
  bool preferHTTP2 = false;
};

std::string warning(const std::string& path) { return "警告: 配置文件 " + path + " 解析错误: "; }
std::string notice(const std::string& path) { return "\n配置文件: " + path + "\n\n"; }

TEST(LoadConfig, LayersTheFirstUsableFileOverDefaults) {
  const LoadCase cases[] = {
      {"no file anywhere", {}, 8080, 1000, "", 0, 8081, "", "", ""},
      {"file beside the executable",
       {{beside,
         R"({"port": 9090, "max_requests": 5000, "redirect": "myapp.exe", "redirect_http_port": 9091, "redirect_tls_port": 9443})"}},
       9090,
       5000,
       "myapp.exe",
       9091,
       9443,
       beside,
       notice(beside),
       ""},
      {"file in the working directory", {{cwd, R"({"port": 9000})"}}, 9000, 1000, "", 0, 8081, cwd, notice(cwd), ""},
      {"zero and negative values keep the defaults",
       {{beside,
         R"({"port": 0, "max_requests": -1, "redirect": "", "redirect_http_port": -3, "redirect_tls_port": 0})"}},
       8080,
       1000,
       "",
       0,
       8081,
       beside,
       notice(beside),
       ""},
      {"byte-order mark", {{beside, "\xEF\xBB\xBF{\"port\": 7}"}}, 7, 1000, "", 0, 8081, beside, notice(beside), ""},
      {"null file is used and sets nothing",
       {{beside, "null"}, {cwd, R"({"port": 1})"}},
       8080,
       1000,
       "",
       0,
       8081,
       beside,
       notice(beside),
       ""},
      {"first usable file wins",
       {{beside, "{}"}, {cwd, R"({"port": 1})"}},
       8080,
       1000,
       "",
       0,
       8081,
       beside,
       notice(beside),
       ""},
      {"invalid beside, valid in the working directory",
       {{beside, R"({"port": "x"})"}, {cwd, R"({"port": 9001})"}},
       9001,
       1000,
       "",
       0,
       8081,
       cwd,
       notice(cwd),
       warning(beside)},
      {"empty file draws a warning", {{beside, ""}}, 8080, 1000, "", 0, 8081, "", "", warning(beside)},
      {"nothing of a rejected file is used",
       {{beside, R"({"port": 9002, "redirect": 1})"}},
       8080,
       1000,
       "",
       0,
       8081,
       "",
       "",
       warning(beside)},
      {"HTTP/2 preferred by the file",
       {{beside, R"({"preferHTTP2": true})"}},
       8080,
       1000,
       "",
       0,
       8081,
       beside,
       notice(beside),
       "",
       true},
      {"a rejected file prefers nothing",
       {{beside, R"({"preferHTTP2": true, "port": "x"})"}},
       8080,
       1000,
       "",
       0,
       8081,
       "",
       "",
       warning(beside)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    Config cfg = loadConfigFrom({beside, cwd}, read, out, err);
    EXPECT_EQ(cfg.Port, c.port);
    EXPECT_EQ(cfg.MaxRequests, c.maxRequests);
    EXPECT_EQ(cfg.Redirect, c.redirect);
    EXPECT_EQ(cfg.RedirectHTTPPort, c.redirectHTTPPort);
    EXPECT_EQ(cfg.RedirectTLSPort, c.redirectTLSPort);
    EXPECT_EQ(cfg.ConfigFile, c.configFile);
    EXPECT_EQ(cfg.PreferHTTP2, c.preferHTTP2);
    EXPECT_EQ(out.str(), c.out);
    const std::string e = err.str();
    if (c.err.empty()) {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_EQ(e.rfind(c.err, 0), 0u) << e;
      EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
      EXPECT_EQ(e.back(), '\n');
    }
  }
}

TEST(LoadConfig, StopsReadingAtTheFirstFileThatParses) {
  std::vector<std::string> tried;
  auto read = [&](const std::string& path) -> std::optional<std::string> {
    tried.push_back(path);
    return std::string("{}");
  };
  std::ostringstream out, err;
  loadConfigFrom({beside, cwd}, read, out, err);
  EXPECT_EQ(tried, std::vector<std::string>{beside});
}

TEST(LoadConfig, SameInvalidFileTriedTwiceWarnsTwice) {
  // When the executable's folder is the working directory both candidates are one file.
  auto tmp = std::filesystem::temp_directory_path() /
             ("hb-config-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(tmp);
  { std::ofstream(tmp / "harrowbay.json") << "{oops"; }
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp);

  std::ostringstream out, err;
  auto candidates = settingsCandidates(tmp.string(), '/');
  Config cfg = loadConfigFrom(candidates, readWholeFile, out, err);

  std::filesystem::current_path(old);
  std::filesystem::remove_all(tmp);

  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], tmp.string() + "/harrowbay.json");
  EXPECT_EQ(candidates[1], "harrowbay.json");
  const std::string e = err.str();
  auto first = e.find(warning(candidates[0]));
  auto second = e.find(warning(candidates[1]));
  EXPECT_EQ(first, 0u) << e;
  EXPECT_NE(second, std::string::npos) << e;
  EXPECT_GT(second, first);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(cfg.ConfigFile, "");
}

TEST(ReadWholeFile, MissingFileAndFolderAreUnreadable) {
  auto tmp = std::filesystem::temp_directory_path();
  EXPECT_FALSE(readWholeFile((tmp / "hb-surely-missing-file.json").string()));
  EXPECT_FALSE(readWholeFile(tmp.string()));
}

struct CliCase {
  const char* name;
  Config start;
  std::set<std::string> given;
  int64_t port, maxRequests;
  std::string redirect;
  int64_t redirectHTTPPort, redirectTLSPort;
  int64_t wantPort, wantMax;
  std::string wantRedirect;
  int64_t wantHTTP, wantTLS;
};

Config fileSays(int64_t port, std::string redirect, int64_t httpPort) {
  Config c;
  c.Port = port;
  c.Redirect = std::move(redirect);
  c.RedirectHTTPPort = httpPort;
  return c;
}

TEST(ApplyCLI, GivenOptionsWinThenTheHTTPPortFollowsPort) {
  const CliCase cases[] = {
      {"nothing given", {}, {}, 1, 2, "x", 3, 4, 8080, 1000, "", 8080, 8081},
      {"port alone moves the redirect HTTP port", {}, {"port"}, 9000, 0, "", 0, 0, 9000, 1000, "", 9000, 8081},
      {"file's redirect HTTP port stays",
       fileSays(8080, "", 8888),
       {"port"},
       9000,
       0,
       "",
       0,
       0,
       9000,
       1000,
       "",
       8888,
       8081},
      {"zero redirect HTTP port means port",
       fileSays(8080, "", 8888),
       {"redirect-http-port"},
       0,
       0,
       "",
       0,
       0,
       8080,
       1000,
       "",
       8080,
       8081},
      {"empty redirect turns it off",
       fileSays(8080, "app.exe", 0),
       {"redirect"},
       0,
       0,
       "",
       0,
       0,
       8080,
       1000,
       "",
       8080,
       8081},
      {"zero and negative are values",
       {},
       {"max-requests", "port", "redirect-tls-port"},
       -1,
       0,
       "",
       0,
       -5,
       -1,
       0,
       "",
       -1,
       -5},
      {"all five",
       {},
       {"port", "max-requests", "redirect", "redirect-http-port", "redirect-tls-port"},
       1,
       2,
       "a.exe",
       3,
       4,
       1,
       2,
       "a.exe",
       3,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.start;
    cfg.ApplyCLI(c.given, c.port, c.maxRequests, c.redirect, c.redirectHTTPPort, c.redirectTLSPort);
    EXPECT_EQ(cfg.Port, c.wantPort);
    EXPECT_EQ(cfg.MaxRequests, c.wantMax);
    EXPECT_EQ(cfg.Redirect, c.wantRedirect);
    EXPECT_EQ(cfg.RedirectHTTPPort, c.wantHTTP);
    EXPECT_EQ(cfg.RedirectTLSPort, c.wantTLS);
  }
}

}  // namespace
}  // namespace harrowbay::config
