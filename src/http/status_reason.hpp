#pragma once
#include <string_view>

namespace harrowbay::http {

// The reason phrase of a status code ("Not Found"); "" for a code without one.
std::string_view statusReason(int code);

}  // namespace harrowbay::http
