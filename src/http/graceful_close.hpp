#pragma once
#include "http/http.hpp"

namespace harrowbay::http {

// Closes a connection that we end while the peer may still be sending: our side first, then a
// short wait for its last bytes, so that closing with input unread does not reset the
// connection before the peer has read our last answer.
void closeGracefully(Conn& conn);

}  // namespace harrowbay::http
