#pragma once
// Beast's HTTP/1 request grammar feeding our Request: head fields straight into it, body
// bytes into whatever buffer the reader offers, so that nothing is held twice.
#include <boost/beast/http/basic_parser.hpp>

#include "http/http.hpp"

namespace harrowbay::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // Where the next body bytes go; outputUsed() tells how many arrived.
  void setOutput(char* buf, std::size_t n) {
    out_ = buf;
    outSize_ = n;
    outUsed_ = 0;
  }
  std::size_t outputUsed() const { return outUsed_; }
  int hostFields() const { return hostFields_; }

 private:
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(field name, string_view nameText, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec);

  Request& req_;
  char* out_ = nullptr;
  std::size_t outSize_ = 0;
  std::size_t outUsed_ = 0;
  int hostFields_ = 0;
};

}  // namespace harrowbay::http
