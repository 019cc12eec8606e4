#include "web/gunzip.hpp"

namespace harrowbay::web {

Gunzip::Gunzip() { inflateInit2(&z_, 16 + MAX_WBITS); }

Gunzip::~Gunzip() { inflateEnd(&z_); }

bool Gunzip::feed(std::string_view in, const std::function<bool(std::string_view)>& out, Error& err) {
  char buf[16384];
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  do {
    if (atEnd_ && z_.avail_in > 0) {
      // Another member follows the one that ended.
      inflateReset(&z_);
      atEnd_ = false;
    }
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      err = Error(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      return false;
    }
    std::size_t n = sizeof buf - z_.avail_out;
    if (n > 0 && !out(std::string_view(buf, n))) return false;
    if (rc == Z_STREAM_END) atEnd_ = true;
    if (rc == Z_BUF_ERROR) break;  // needs more input
  } while (z_.avail_in > 0 || z_.avail_out == 0);
  return true;
}

}  // namespace harrowbay::web
