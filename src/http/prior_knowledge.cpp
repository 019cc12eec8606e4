#include "http/prior_knowledge.hpp"

#include <algorithm>

#include "http/http2_server.hpp"

namespace harrowbay::http {

bool readHttp2Preface(Conn& conn, std::string& alreadyRead) {
  char buf[kHttp2Preface.size()];
  for (;;) {
    const std::size_t have = std::min(alreadyRead.size(), kHttp2Preface.size());
    if (std::string_view(alreadyRead).substr(0, have) != kHttp2Preface.substr(0, have)) return false;
    if (have == kHttp2Preface.size()) return true;
    const Result<std::size_t> got = conn.read(buf, kHttp2Preface.size() - have);
    if (!got.ok() || *got == 0) return false;
    alreadyRead.append(buf, *got);
  }
}

}  // namespace harrowbay::http
