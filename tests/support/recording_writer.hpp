#pragma once
// A response writer that keeps what a handler sent, for handlers called in-process with requests
// made by hand.
#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace harrowbay::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  http::Headers& trailer() override { return trailers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return true;
  }
  bool flush() override { return true; }
  std::unique_ptr<http::Conn> hijack(std::string&) override { return nullptr; }
  bool clientGone() override { return false; }

  http::Headers headers;
  http::Headers trailers;
  int status = 0;
  std::string body;
};

}  // namespace harrowbay::testing
