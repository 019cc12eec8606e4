#pragma once
// Telling a client that starts HTTP/2 without asking (prior knowledge) from one speaking
// HTTP/1.x, on a stream where nothing else says which it is.
#include <string>

#include "http/http.hpp"

namespace harrowbay::http {

// Reads from `conn` until `alreadyRead` (bytes taken off it before, possibly none) either starts
// with the HTTP/2 preface or cannot: the bytes differ, the client stopped sending, a read failed
// or timed out. Never reads past the preface; every byte read stays in `alreadyRead`, so an
// HTTP/1.x reader can take over where this left off.
bool readHttp2Preface(Conn& conn, std::string& alreadyRead);

}  // namespace harrowbay::http
