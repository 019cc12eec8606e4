#include "web/write_json.hpp"

#include <exception>
#include <string>

namespace harrowbay::web {

std::function<void(std::string&)> jsonValue(std::function<void(JsonWriter&)> write) {
  return [write = std::move(write)](std::string& out) {
    JsonWriter json(out);
    write(json);
  };
}

void writeJSON(http::ResponseWriter& w, int status, const std::function<void(std::string&)>& data) {
  std::string text;
  bool made = true;
  try {
    data(text);
    text += '\n';
  } catch (const std::exception&) {
    made = false;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  if (made) w.write(text);
}

}  // namespace harrowbay::web
