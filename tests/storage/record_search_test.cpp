#include "storage/record_search.hpp"

#include <gtest/gtest.h>

namespace harrowbay::storage {
namespace {

RecordPtr record() {
  auto r = std::make_shared<RequestRecord>();
  r->URL = "http://example.test/only-in-url";
  r->RequestHeaders = HeaderMap{{"X-Token", {"Abc123"}}, {"Accept", {"*/*", "text/html"}}};
  r->RequestBody = "{\"user\":\"Alice\"}";
  ResponseFields resp;
  resp.StatusCode = 200;
  resp.ResponseHeaders = HeaderMap{{"Server", {"nginx/1.25"}}};
  resp.ResponseBody = std::string(100000, 'x') + "Needle-At-The-End";
  r->publishResponse(std::move(resp));
  return r;
}

TEST(RecordContains, HeadersAndBodiesCaseIgnored) {
  const auto r = record();
  const struct {
    std::string_view needle;
    bool found;
  } cases[] = {
      {"abc123", true},             // request header value
      {"x-token: abc", true},       // name and value as one line
      {"text/html", true},          // second value of a header
      {"ALICE", true},              // request body
      {"NGINX/1.25", true},         // response header
      {"needle-at-the-end", true},  // end of a long response body
      {"only-in-url", false},       // the URL is searched by the page itself
      {"", false},
      {"absent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.needle));
    EXPECT_EQ(recordContains(*r, c.needle), c.found);
  }
}

TEST(RecordContains, RecordWithoutResponse) {
  auto r = std::make_shared<RequestRecord>();
  r->RequestBody = "payload";
  EXPECT_TRUE(recordContains(*r, "PAY"));
  EXPECT_FALSE(recordContains(*r, "nothing"));
}

TEST(RecordContains, AStreamedRequestBodyOnceItsResponseCarriesIt) {
  auto r = std::make_shared<RequestRecord>();
  r->RequestBodyStreams = true;
  r->keepStreamedRequestBody("streamed payload");
  EXPECT_FALSE(recordContains(*r, "payload"));
  ResponseFields resp;
  resp.StreamedRequestBody = r->takeStreamedRequestBody();
  r->publishResponse(std::move(resp));
  EXPECT_TRUE(recordContains(*r, "STREAMED"));
}

}  // namespace
}  // namespace harrowbay::storage
