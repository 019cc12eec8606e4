#pragma once
// The system's trusted roots for outgoing TLS. OpenSSL finds them in files on Linux but reads no
// certificate store on Windows.
#include <curl/curl.h>
#include <openssl/ssl.h>

namespace harrowbay::http {

// Makes `ctx` trust the system's roots: OpenSSL's default paths, or on Windows the certificates
// of the current user's Root store (which includes the machine's).
void trustSystemRoots(SSL_CTX* ctx);

// Makes a curl handle trust the Windows Root store as well; elsewhere curl's own CA bundle
// already holds the system's roots and nothing changes.
void trustSystemRoots(CURL* curl);

}  // namespace harrowbay::http
