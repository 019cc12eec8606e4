#pragma once
// How console handlers answer with JSON: compact, wire-format escaping, one line feed.
#include <functional>

#include "http/http.hpp"
#include "base/json_writer.hpp"

namespace harrowbay::web {

// Sets Content-Type "application/json", sends `status`, then the compact JSON that `data`
// appends to the text it is given. The text is made whole before anything is sent; if making
// it fails, only the status goes out.
void writeJSON(http::ResponseWriter& w, int status, const std::function<void(std::string&)>& data);

// `data` for one value written through a JsonWriter.
std::function<void(std::string&)> jsonValue(std::function<void(JsonWriter&)> write);

}  // namespace harrowbay::web
