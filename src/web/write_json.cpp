#include "web/write_json.hpp"

#include <exception>
#include <string>

namespace harrowbay::web {

void writeJSON(net::ResponseWriter& w, int status, const std::function<void(net::JsonWriter&)>& data) {
  std::string text;
  bool made = true;
  try {
    net::JsonWriter json(text);
    data(json);
    text += '\n';
  } catch (const std::exception&) {
    made = false;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  if (made) w.write(text);
}

}  // namespace harrowbay::web
