// Test only: puts a throwaway CA into, or takes it out of, the current user's Root store of a Wine
// prefix, so that the program under Wine trusts the development gateway.
//   qva-trust-ca add|remove CA.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static int failed(const char* what) {
  std::fprintf(stderr, "trust-ca: %s (error %lu)\n", what, GetLastError());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: qva-trust-ca add|remove CA.pem\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[2], "rb");
  if (!f) return failed("open the CA file");
  std::string pem;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && pem.size() < (1u << 20);) pem.append(buf, n);
  std::fclose(f);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return failed("decode the CA");
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return failed("decode the CA");
  der.resize(size);

  if (std::strcmp(argv[1], "add") == 0) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) return failed("open the Root store");
    BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_USE_EXISTING, nullptr);
    DWORD err = GetLastError();
    CertCloseStore(store, 0);
    SetLastError(err);
    return added ? 0 : failed("add the CA to the Root store");
  }
  // Wine keeps a certificate deleted through the store: remove the registry key named by its thumbprint.
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!cert) return failed("read the CA");
  BYTE hash[20];
  DWORD hashSize = sizeof hash;
  BOOL hashed = CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashSize);
  CertFreeCertificateContext(cert);
  if (!hashed) return failed("hash the CA");
  std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
  for (DWORD i = 0; i < hashSize; ++i) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    key += kDigits[hash[i] >> 4];
    key += kDigits[hash[i] & 15];
  }
  LSTATUS st = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
    SetLastError(static_cast<DWORD>(st));
    return failed("remove the CA from the Root store");
  }
  return 0;
}
