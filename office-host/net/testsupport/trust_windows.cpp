// Under Wine, Go verifies certificates with the Windows chain engine: the test CA goes into the
// current user's Root store of the build's private Wine prefix, once per test process, and any
// test CA of an earlier run is taken out. (On real Windows this would ask the user: test only.)
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/system.h"
#include "net/testsupport/process.h"
#include "net/testsupport/testserver.h"

namespace qva::net::testing {

Result<void> trustTestCa() {
  auto pem = fs::readFile(hostPath(testCaDir() + "/ca.pem"));
  if (!pem) return fail(pem.error());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return fail(wrap(lastSystemError(), "decode the test CA"));
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr))
    return fail(wrap(lastSystemError(), "decode the test CA"));
  der.resize(size);

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return fail(wrap(lastSystemError(), "open the Root store"));
  // Earlier runs' CAs, whose keys are gone, found by the name they share. Wine neither forgets a
  // certificate deleted through the store nor enumerates sanely while one is deleted: collect the
  // thumbprints first (a bounded walk), then remove the registry keys that hold them.
  std::vector<std::wstring> stale;
  PCCERT_CONTEXT cert = nullptr;
  for (int walked = 0; walked < 100 && (cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                          CERT_FIND_SUBJECT_STR_W,
                                                                          L"Quelmar net test CA", cert));
       ++walked) {
    if (cert->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), cert->pbCertEncoded)) continue;
    BYTE hash[20];
    DWORD hashSize = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashSize)) continue;
    std::wstring hex;
    for (DWORD i = 0; i < hashSize; ++i) {
      static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
      hex += kDigits[hash[i] >> 4];
      hex += kDigits[hash[i] & 15];
    }
    stale.push_back(hex);
  }
  if (cert) CertFreeCertificateContext(cert);
  bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_USE_EXISTING, nullptr);
  auto err = lastSystemError();
  CertCloseStore(store, 0);
  if (!added) return fail(wrap(err, "add the test CA to the Root store"));
  for (const auto& thumbprint : stale) {
    auto key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumbprint;
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  }
  return {};
}

}  // namespace qva::net::testing
