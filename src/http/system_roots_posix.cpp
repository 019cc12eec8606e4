#include "http/system_roots.hpp"

namespace harrowbay::http {

void trustSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

void trustSystemRoots(CURL*) {}

}  // namespace harrowbay::http
