#pragma once
// The writing half of a server stream: one response at a time, framed the way Go's
// server frames it, with the head and small bodies leaving in one send.
#include "http/http.hpp"
#include "http/request_reader.hpp"

namespace harrowbay::http {

class StreamResponseWriter final : public ResponseWriter {
 public:
  StreamResponseWriter(std::unique_ptr<Conn>& conn, RequestReader& in) : conn_(conn), in_(in) {}

  // Starts the answer to `req`, just read.
  void start(const Request& req, bool clientKeepAlive);
  // Completes it; true when the stream may carry another request.
  bool finish();
  // Called before each read of the request body: answers "Expect: 100-continue".
  void beforeBodyRead();

  Headers& header() override { return headerWritten_ ? discarded_ : headers_; }
  Headers& trailer() override { return trailers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  void end() override;
  std::unique_ptr<Conn> hijack(std::string& alreadyRead) override;
  bool clientGone() override;
  bool handBack(HandedBack& next) override;
  // Where handBack leaves what it is given; until this is called, it takes nothing.
  void acceptHandBacks(std::optional<HandedBack>& slot) { handedBack_ = &slot; }

 private:
  enum class Framing { none, length, chunked, untilClose };

  void writeInformational(int status);
  void appendStatusLine(std::string& out, int status);
  void commit(bool handlerDone);
  bool sendFramed(std::string_view data);
  bool sendPending();
  bool send(std::span<const std::string_view> parts);

  std::unique_ptr<Conn>& conn_;
  RequestReader& in_;
  std::optional<HandedBack>* handedBack_ = nullptr;
  Headers headers_;
  Headers discarded_;  // what header() gives once the head is fixed
  Headers trailers_;
  std::string head_;  // status line and fields, sent with the first body bytes
  std::string out_;   // before the commit the raw body, after it framed bytes not sent yet

  int status_ = 0;
  bool isHead_ = false;
  bool http10_ = false;
  bool clientKeepAlive_ = false;
  bool expectContinue_ = false;
  bool bodyRead_ = false;
  bool continueSent_ = false;
  bool headerWritten_ = false;
  bool committed_ = false;
  bool handlerClose_ = false;
  bool handlerConnection_ = false;
  bool handlerDate_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool ended_ = false;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t written_ = 0;
  Framing framing_ = Framing::none;
};

}  // namespace harrowbay::http
