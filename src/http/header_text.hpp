#pragma once
// Byte-level rules for header names and values, shared by parsing and writing.
#include <string>
#include <string_view>

namespace harrowbay::http {

// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

// RFC 7230 tchar: the bytes a header name is made of.
bool isTokenChar(unsigned char c);

// Appends the canonical form of `name` ("content-type" -> "Content-Type"); a name holding
// a byte that is not a token character is appended unchanged.
void appendCanonicalHeaderKey(std::string& out, std::string_view name);

// Appends a header value with CR and LF turned into spaces, so that no value can start
// a header or a response of its own.
void appendHeaderValue(std::string& out, std::string_view value);

// Whether a Host header value holds only bytes a host, port or IPv6 literal can contain.
bool validHostHeader(std::string_view host);

}  // namespace harrowbay::http
