// e2e_add_root_ca FILE: trusts the certificate in FILE (PEM or DER) as a root
// of this Windows installation (the local machine's "Root" store), so that
// WinHTTP accepts the test peers' certificates. Meant for a throwaway Wine
// prefix. Exit status 0 when the certificate is in the store.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_add_root_ca FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    std::fprintf(stderr, "e2e_add_root_ca: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(text.begin(), text.end());
  if (text.find("-----BEGIN") != std::string::npos) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
      std::fprintf(stderr, "e2e_add_root_ca: not a PEM certificate (error %lu)\n", GetLastError());
      return 1;
    }
    der.resize(size);
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    der.resize(size);
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "e2e_add_root_ca: cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                      nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "e2e_add_root_ca: cannot add the certificate (error %lu)\n", error);
    return 1;
  }
  std::printf("e2e_add_root_ca: added %s\n", argv[1]);
  return 0;
}
