#include "tls/pem.hpp"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tls/openssl_support.hpp"

namespace harrowbay::tls {

std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks is how reading ends, not a failure worth keeping.
  ERR_clear_error();
  return blocks;
}

std::string pemEncode(std::string_view label, std::string_view bytes) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  std::string name(label);
  PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<std::size_t>(n));
}

}  // namespace harrowbay::tls
