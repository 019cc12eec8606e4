#include "tls/alpn.hpp"

namespace harrowbay::tls {

std::string_view chooseApplicationProtocol(std::string_view offered, bool preferHttp2) {
  std::string_view http11;
  std::string_view http2;
  for (std::size_t i = 0; i < offered.size();) {
    const std::size_t len = static_cast<unsigned char>(offered[i++]);
    if (len > offered.size() - i) break;  // a cut-off list: what came before it still counts
    std::string_view protocol = offered.substr(i, len);
    if (protocol == kAlpnHttp11 && http11.empty()) http11 = protocol;
    if (protocol == kAlpnHttp2 && http2.empty()) http2 = protocol;
    i += len;
  }
  if (!http2.empty() && (preferHttp2 || http11.empty())) return http2;
  return http11;
}

int selectApplicationProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                              unsigned int inLen, void* preferHttp2) {
  std::string_view offered(reinterpret_cast<const char*>(in), inLen);
  std::string_view chosen = chooseApplicationProtocol(offered, *static_cast<const bool*>(preferHttp2));
  if (chosen.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(chosen.data());
  *outLen = static_cast<unsigned char>(chosen.size());
  return SSL_TLSEXT_ERR_OK;
}

bool negotiatedHttp2(const SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &len);
  return std::string_view(reinterpret_cast<const char*>(protocol), protocol ? len : 0) == kAlpnHttp2;
}

}  // namespace harrowbay::tls
