// Development stand-in for machine-scope DPAPI: XSalsa20-Poly1305 under a random key that lives owner-only
// in the stand-ins' folder, so text protected on one machine does not open on another.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/fs.h"
#include "base/standins.h"
#include "base/system.h"
#include "config/dpapi.h"

namespace qva {
namespace {

// Protected blobs start with this tag, so foreign or damaged input is told apart from a wrong key.
constexpr std::string_view blobTag = "QVA1";

Result<std::string> readKey(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(wrap(lastSystemError(), "stat " + path));
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return fail("machine key " + path + " is not private to its owner");
  auto key = fs::readFile(path, 1024);
  if (!key) return fail(key.error());
  if (key->size() != crypto_secretbox_KEYBYTES) return fail("machine key " + path + " is damaged");
  return key;
}

// The machine key, made on first use. A new key is written to a private temporary file and linked into
// place, so two processes starting together agree on one key.
Result<std::string> machineKey() {
  if (sodium_init() < 0) return fail("libsodium could not start");
  auto dir = standInDir();
  if (!dir) return fail(dir.error());
  const std::string path = fs::join(*dir, "machine.key");
  if (fs::exists(path)) return readKey(path);

  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  std::string temp = path + ".new-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(wrap(lastSystemError(), "create " + temp));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return fail("write " + temp + ": short write");
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && linkErr != EEXIST) return fail(wrap(systemError(static_cast<std::uint32_t>(linkErr)), "link " + path));
  return readKey(path);
}

}  // namespace

Result<std::string> dpapiEncrypt(std::string_view plain) {
  auto key = machineKey();
  if (!key) return fail(wrap(key.error(), "CryptProtectData failed"));
  std::string blob(blobTag);
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  blob += nonce;
  std::string sealed(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key->data()));
  blob += sealed;
  sodium_memzero(key->data(), key->size());
  return base64Encode(blob);
}

Result<std::string> dpapiDecrypt(std::string_view text) {
  auto blob = base64Decode(text);
  if (!blob) return fail(blob.error());
  const size_t header = blobTag.size() + crypto_secretbox_NONCEBYTES;
  if (blob->size() < header + crypto_secretbox_MACBYTES || std::string_view(*blob).substr(0, blobTag.size()) != blobTag)
    return fail(wrap(Error("the data is not a protected blob"), "CryptUnprotectData failed"));
  auto key = machineKey();
  if (!key) return fail(wrap(key.error(), "CryptUnprotectData failed"));
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob->data() + blobTag.size());
  const auto* sealed = reinterpret_cast<const unsigned char*>(blob->data() + header);
  const size_t sealedLen = blob->size() - header;
  std::string plain(sealedLen - crypto_secretbox_MACBYTES, '\0');
  int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), sealed, sealedLen, nonce,
                                          reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  if (opened != 0) return fail(wrap(Error("the data was not protected on this machine"), "CryptUnprotectData failed"));
  return plain;
}

}  // namespace qva
