#pragma once
// The console's files, compiled in by cmake/embed_assets.cmake.
#include <span>
#include <string_view>

namespace harrowbay::web {

struct EmbeddedFile {
  std::string_view name;  // "static/index.html", "static/assets/app.js"
  std::string_view data;
};

// Every file, sorted by name.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace harrowbay::web
