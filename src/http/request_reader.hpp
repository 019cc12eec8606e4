#pragma once
// The reading half of a server stream: request heads and bodies from one connection,
// through one buffer that lives as long as the connection.
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>

#include "http/http.hpp"
#include "http/request_parser.hpp"

namespace harrowbay::http {

class RequestReader {
 public:
  RequestReader(std::unique_ptr<Conn>& conn, std::string alreadyRead);

  // Fills req (already cleared) from the next head. false: the client ended the stream before
  // a new request, or sent none within `wait`. On failure `status` is the answer to give (400,
  // 408 for a head not complete within `head` of its first byte, 431, 501, 505) or 0 when the
  // stream broke. A limit of 0 is none.
  Result<bool> readHead(Request& req, int& status, std::chrono::milliseconds wait = {},
                        std::chrono::milliseconds head = {});
  // Body bytes of the current request; 0 at its end.
  Result<std::size_t> readBody(char* buf, std::size_t n);
  bool bodyDone() const;
  // Reads and drops at most `limit` more body bytes; true when the body ended within them.
  bool discardBody(std::uint64_t limit);
  // Whether the client's request allows another one after it (version and Connection).
  bool clientKeepAlive() const;
  // Bytes read from the connection but not parsed yet; the buffer is left empty.
  std::string takeBuffered();
  bool hasBuffered() const { return buf_.size() > 0; }
  // Frees the read buffer when it holds nothing, for a connection that waits long.
  void releaseBuffer();

 private:
  Result<std::size_t> fill();
  using Clock = std::chrono::steady_clock;
  // fill with a read limit that ends at `deadline` (none: no limit); fails at once when it has passed.
  Result<std::size_t> fillBefore(std::optional<Clock::time_point> deadline);
  Error validateHead(Request& req, int& status);
  bool readPreface(Request& req);

  std::unique_ptr<Conn>& conn_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool broken_ = false;
};

}  // namespace harrowbay::http
