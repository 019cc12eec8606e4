#pragma once
// How console handlers answer with JSON: compact, wire-format escaping, one line feed.
#include <functional>

#include "net/http.hpp"
#include "net/json_writer.hpp"

namespace harrowbay::web {

// Sets Content-Type "application/json", sends `status`, then the JSON that `data` writes.
// The text is made whole before anything is sent; if making it fails, only the status goes out.
void writeJSON(net::ResponseWriter& w, int status, const std::function<void(net::JsonWriter&)>& data);

}  // namespace harrowbay::web
