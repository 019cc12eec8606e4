#pragma once
// Text search over what a record holds beyond its URL: header names and values, and bodies.
#include <string_view>

#include "storage/request_record.hpp"

namespace harrowbay::storage {

// Whether `needle` occurs, ASCII case ignored, in a request or response header ("Name: value"
// as one line) or in the request or response body as kept. An empty needle matches nothing.
bool recordContains(const RequestRecord& record, std::string_view needle);

}  // namespace harrowbay::storage
