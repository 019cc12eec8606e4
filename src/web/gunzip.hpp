#pragma once
// Streaming gzip decoding of an answer we asked to be gzipped (several members allowed).
#include <functional>
#include <string_view>

#include <zlib.h>

#include "net/error.hpp"

namespace harrowbay::web {

class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decodes `in`, handing each decoded piece to `out`. false on corrupt data (err set) or
  // when `out` returns false (err empty).
  bool feed(std::string_view in, const std::function<bool(std::string_view)>& out, Error& err);
  // Whether the data so far ended at the close of a member.
  bool complete() const { return atEnd_; }

 private:
  z_stream z_{};
  bool atEnd_ = false;
};

}  // namespace harrowbay::web
