#include "web/static_fs.hpp"

namespace harrowbay::web {

namespace {

bool validName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  while (true) {
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<StaticFS> StaticFS::sub(std::span<const EmbeddedFile> files, std::string_view dir) {
  StaticFS fs;
  std::string prefix = std::string(dir) + "/";
  for (const auto& f : files) {
    if (f.name.starts_with(prefix) && f.name.size() > prefix.size()) {
      fs.files_.emplace(std::string(f.name.substr(prefix.size())), f.data);
    }
  }
  if (fs.files_.empty()) return Error("open " + std::string(dir) + ": file does not exist");
  return fs;
}

std::optional<StaticFS::Entry> StaticFS::open(std::string_view name) const {
  if (!validName(name)) return std::nullopt;
  if (name == ".") return Entry{true, {}};
  if (auto it = files_.find(name); it != files_.end()) return Entry{false, it->second};
  std::string prefix = std::string(name) + "/";
  auto it = files_.lower_bound(prefix);
  if (it != files_.end() && it->first.starts_with(prefix)) return Entry{true, {}};
  return std::nullopt;
}

}  // namespace harrowbay::web
