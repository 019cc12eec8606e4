#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace harrowbay::http {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version, error_code&) {
  req_.method.assign(method);
  req_.target.assign(target);
  req_.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // a request parser never sees a status line
}

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code&) {
  if (is_header_done()) return;  // chunked trailers: the handler has the head already
  if (name == field::host) {
    if (++hostFields_ == 1) req_.host.assign(value);
    return;
  }
  req_.headers.add(std::string(nameText), std::string(value));
}

std::size_t RequestParser::take(string_view body, error_code& ec) {
  std::size_t n = std::min(body.size(), outSize_ - outUsed_);
  if (n > 0) std::memcpy(out_ + outUsed_, body.data(), n);
  outUsed_ += n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace harrowbay::http
