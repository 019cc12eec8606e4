#pragma once
// Whether the system already trusts the local CA, and how to make it do so. Only a hint for the
// user: nothing else depends on the answer.
#include <string>
#include <string_view>

namespace harrowbay::tls {

// The name looked for, case and all, in the display names of trusted roots.
inline constexpr std::string_view kTrustedCAName = "Harrowbay";

// True when a trusted root's simple display name contains "Harrowbay". Windows looks in the
// current user's and the machine's Root stores; elsewhere OpenSSL's default trust store is read
// (SSL_CERT_FILE and SSL_CERT_DIR honoured). Never fails: anything unreadable counts as no match.
bool IsCAInstalled();

// The installation guide, naming `certFile`; every line ends with a line feed.
std::string installCertGuideFor(std::string_view certFile);
// The guide for the CA beside the executable.
std::string InstallCertGuide();

}  // namespace harrowbay::tls
