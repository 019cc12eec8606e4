#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "tls/trust_check.hpp"

namespace harrowbay::tls {
namespace {

using CertOpenStoreFn = HCERTSTORE(WINAPI*)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*);
using CertFindCertificateInStoreFn = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, DWORD, DWORD, DWORD, const void*,
                                                             PCCERT_CONTEXT);
using CertGetNameStringWFn = DWORD(WINAPI*)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);
using CertFreeCertificateContextFn = BOOL(WINAPI*)(PCCERT_CONTEXT);
using CertCloseStoreFn = BOOL(WINAPI*)(HCERTSTORE, DWORD);

struct Crypt32 {
  CertOpenStoreFn openStore = nullptr;
  CertFindCertificateInStoreFn findCertificate = nullptr;
  CertGetNameStringWFn getNameString = nullptr;
  CertFreeCertificateContextFn freeContext = nullptr;
  CertCloseStoreFn closeStore = nullptr;

  bool complete() const { return openStore && findCertificate && getNameString && freeContext && closeStore; }
};

template <typename Fn>
Fn resolve(HMODULE lib, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

// Resolved by name on first use; a library or function that is missing leaves it incomplete.
const Crypt32& crypt32() {
  static const Crypt32 fns = [] {
    Crypt32 f;
    HMODULE lib = LoadLibraryW(L"crypt32.dll");
    if (!lib) return f;
    f.openStore = resolve<CertOpenStoreFn>(lib, "CertOpenStore");
    f.findCertificate = resolve<CertFindCertificateInStoreFn>(lib, "CertFindCertificateInStore");
    f.getNameString = resolve<CertGetNameStringWFn>(lib, "CertGetNameStringW");
    f.freeContext = resolve<CertFreeCertificateContextFn>(lib, "CertFreeCertificateContext");
    f.closeStore = resolve<CertCloseStoreFn>(lib, "CertCloseStore");
    return f;
  }();
  return fns;
}

std::string toUtf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

bool storeHoldsCA(const Crypt32& c, DWORD flags) {
  // CERT_STORE_PROV_SYSTEM_W (10), no encoding, no provider.
  HCERTSTORE store = c.openStore(reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(10)), 0, 0, flags, L"Root");
  if (!store) return false;
  PCCERT_CONTEXT cert = nullptr;
  // Each call releases the context it is given; the last call returns none and frees the last.
  while ((cert = c.findCertificate(store, 0xFFFF, 0, 0 /* CERT_FIND_ANY */, nullptr, cert)) != nullptr) {
    wchar_t name[256];
    DWORD n = c.getNameString(cert, 4 /* CERT_NAME_SIMPLE_DISPLAY_TYPE */, 0, nullptr, name, 256);
    if (n == 0) continue;
    name[255] = L'\0';
    if (toUtf8(name).find(kTrustedCAName) != std::string::npos) {
      c.freeContext(cert);
      c.closeStore(store, 0);
      return true;
    }
  }
  c.closeStore(store, 0);
  return false;
}

}  // namespace

bool IsCAInstalled() {
  const Crypt32& c = crypt32();
  if (!c.complete()) return false;
  // CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, then the machine's the same way.
  for (DWORD flags : {DWORD{0x18000}, DWORD{0x28000}})
    if (storeHoldsCA(c, flags)) return true;
  return false;
}

}  // namespace harrowbay::tls
#endif
