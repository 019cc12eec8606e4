#pragma once
// Header fields as HTTP/2 sends them, holding the strings that the nghttp2_nv entries of a
// submit call point into.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace harrowbay::http {

class Http2Fields {
 public:
  Http2Fields() = default;
  Http2Fields(Http2Fields&&) = default;  // the strings stay where the entries point
  Http2Fields(const Http2Fields&) = delete;
  Http2Fields& operator=(const Http2Fields&) = delete;

  void add(std::string name, std::string value);
  // The fields of `headers` HTTP/2 may carry, names lower-cased: pseudo-headers, the fields of one
  // connection ("te" but as "trailers") and those `leaveOut` names (lower case) are left out.
  void addAll(const Headers& headers, const std::function<bool(std::string_view name)>& leaveOut = {});
  bool has(std::string_view name) const;

  const nghttp2_nv* nva() const { return nva_.data(); }
  std::size_t size() const { return nva_.size(); }
  bool empty() const { return nva_.empty(); }

 private:
  std::deque<std::pair<std::string, std::string>> fields_;  // a deque: growing moves none of them
  std::vector<nghttp2_nv> nva_;
};

}  // namespace harrowbay::http
