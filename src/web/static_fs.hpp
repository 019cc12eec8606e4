#pragma once
// A read-only file tree over the embedded files, rooted at one of their folders.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "web/embedded_files.hpp"

namespace harrowbay::web {

class StaticFS {
 public:
  struct Entry {
    bool isDir = false;
    std::string_view data;  // empty for a folder
  };

  // The tree below folder `dir`; an error when no file lies below it.
  static Result<StaticFS> sub(std::span<const EmbeddedFile> files, std::string_view dir);

  // Opens a file or folder. Names are slash-separated without a leading or trailing slash
  // and without empty, "." or ".." elements; "." is the root. Anything else does not open.
  std::optional<Entry> open(std::string_view name) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace harrowbay::web
