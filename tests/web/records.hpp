#pragma once
// Records as the capture path leaves them, for handler tests.
#include <string>

#include "storage/request_record.hpp"

namespace harrowbay::web::testing {

inline storage::RecordPtr pendingRecord(std::string url = "http://example.com/a") {
  auto r = storage::NewRequestRecord();
  r->Method = "GET";
  r->URL = std::move(url);
  r->Scheme = "http";
  r->Host = "example.com";
  r->Path = "/a";
  r->RequestHeaders = storage::HeaderMap{{"Accept", {"*/*"}}};
  return r;
}

inline storage::RecordPtr answeredRecord(int status, std::string contentType, std::string body,
                                         std::string url = "http://example.com/a", std::string thumbnail = {}) {
  auto r = pendingRecord(std::move(url));
  storage::ResponseFields f;
  f.StatusCode = status;
  f.StatusText = storage::StatusText(status);
  f.ResponseHeaders = storage::HeaderMap{{"Content-Type", {contentType}}};
  f.ContentType = std::move(contentType);
  f.ResponseBody = std::move(body);
  f.ThumbnailData = std::move(thumbnail);
  f.Duration = 5;
  r->publishResponse(std::move(f));
  return r;
}

}  // namespace harrowbay::web::testing
