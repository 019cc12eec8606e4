#pragma once
// Which application protocol a TLS server of ours answers a client's offer with. HTTP/1.1 stays
// the answer for every client that can speak it, so browsers behave as they always did; HTTP/2
// goes to clients that can speak nothing else, or to every client offering it when preferred.
#include <openssl/ssl.h>

#include <string_view>

namespace harrowbay::tls {

inline constexpr std::string_view kAlpnHttp11 = "http/1.1";
inline constexpr std::string_view kAlpnHttp2 = "h2";

// `offered` is the client's list in ALPN wire form (each name after a length byte), as OpenSSL's
// select callback gets it. The answer is a view into `offered`, empty when nothing fits.
std::string_view chooseApplicationProtocol(std::string_view offered, bool preferHttp2);

// An ALPN select callback over chooseApplicationProtocol; `preferHttp2` points to a bool that
// outlives the context. Without a fit the handshake goes on with no protocol chosen.
int selectApplicationProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                              unsigned int inLen, void* preferHttp2);

// After the handshake: whether the client and we settled on HTTP/2.
bool negotiatedHttp2(const SSL* ssl);

}  // namespace harrowbay::tls
