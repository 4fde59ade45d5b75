/*
 * Turns a clear credential into printable text and back, with AES-256-GCM and a key read from disk
 * on each call. Seal looks for the key first and has one created only when the file is absent and
 * its callback reports no sealed rows; Unseal never creates a key. Both rely on the same layout of
 * nonce, ciphertext and tag, with the prefix as associated data, so a change to one must be
 * matched in the other. Nothing is kept in memory between calls: the key file is the only shared
 * state.
 */
#include "backend/ssher/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace pf::ssher {

namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
using Key = std::array<unsigned char, kKeyLen>;

Error SysErr(std::string_view op, const std::string& path) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), std::string(op) + " " + path);
}

// Reads the key; an absent file is reported as an empty optional.
Result<std::optional<Key>> ReadKey(const std::string& path) {
  // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP. That is returned
  // as an error, not as an absent key, so Seal does not go on to create one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return Fail(SysErr("open", path));
  }
  struct stat st {};
  Key key{};
  // Stays -1 unless the file passes the checks below, so a wrong type, a wrong size and a failed
  // or short read all end in the same error.
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyLen)) {
    // Someone widened the mode; the key is only ours to read.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    n = ::read(fd, key.data(), key.size());
  }
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyLen)) return Fail("ssh credential key file " + path + " is not a 32-byte key file");
  return std::optional<Key>(key);
}

// Writes a new key under a temporary name and links it into place, so a
// reader never sees half a key and two creators agree on one key.
Result<Key> CreateKey(const std::string& path) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Fail("ssh credential key: no randomness");
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysErr("create", tmp));
  // The umask can clear bits of the mode given to open, so it is set again here. The fsync comes
  // before the link, so the final name is not given to bytes still waiting to be written.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  // Built before close and unlink, which may overwrite errno.
  Error err = ok ? Error() : SysErr("write", tmp);
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  // link fails with EEXIST when the name is taken, where rename would replace a key that another
  // creator may already have used.
  int rc = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (link_errno != EEXIST) {
      errno = link_errno;
      return Fail(SysErr("create", path));
    }
    // The loser of the race drops its own key and returns the winner's.
    auto other = ReadKey(path);
    if (!other) return Fail(other.error());
    if (!*other) return Fail("ssh credential key file " + path + " vanished while it was created");
    return **other;
  }
  return key;
}

std::string B64Encode(const unsigned char* p, size_t n) {
  // Four characters for every three bytes begun: a 5-byte secret makes 12 + 5 + 16 = 33 bytes and
  // so 44 characters. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
  // terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

Result<std::vector<unsigned char>> B64Decode(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return Fail("bad base64");
  std::vector<unsigned char> out(3 * (s.size() / 4));
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return Fail("bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes. An empty secret is 28 bytes, encoded as
  // 40 characters ending in "=="; that decodes to 30, less 2.
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Aad() { return reinterpret_cast<const unsigned char*>(kSealedPrefix.data()); }
int AadLen() { return static_cast<int>(kSealedPrefix.size()); }

}  // namespace

bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> Seal(std::string_view clear, const std::string& key_file,
                         const std::function<Result<bool>()>& sealed_rows_exist) {
  auto existing = ReadKey(key_file);
  if (!existing) return Fail(existing.error());
  Key key{};
  if (*existing) {
    key = **existing;
  } else {
    // Without a callback no sealed rows are assumed; a callback that fails stops the key from
    // being created.
    auto sealed = sealed_rows_exist ? sealed_rows_exist() : Result<bool>(false);
    if (!sealed) return Fail(Wrap(sealed.error(), "ssh credential key"));
    if (*sealed)
      return Fail("ssh credential key file " + key_file +
                  " is missing while encrypted credentials are stored; restore it instead of creating a new key");
    auto made = CreateKey(key_file);
    if (!made) return Fail(made.error());
    key = *made;
  }

  std::vector<unsigned char> buf(kNonceLen + clear.size() + kTagLen);
  // GCM needs a different nonce for each message under one key, so one is drawn per call.
  if (RAND_bytes(buf.data(), kNonceLen) != 1) return Fail("ssh credential: no randomness");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  unsigned char* ct = buf.data() + kNonceLen;
  // The associated data goes in first, with a null output, and the tag exists only after the final
  // step. Ciphertext is as long as the clear text, which puts the tag at ct + clear.size().
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), buf.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, Aad(), AadLen()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + clear.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Fail("ssh credential: encryption failed");
  return std::string(kSealedPrefix) + B64Encode(buf.data(), buf.size());
}

Result<std::string> Unseal(std::string_view stored, const std::string& key_file) {
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = B64Decode(stored.substr(kSealedPrefix.size()));
  // 28 bytes is a nonce and a tag around an empty ciphertext; anything shorter would make the
  // ct_len subtraction wrap.
  if (!raw || raw->size() < kNonceLen + kTagLen) return Fail("ssh credential: stored value is damaged");
  auto loaded = ReadKey(key_file);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return Fail("ssh credential key file " + key_file + " is missing; stored credentials cannot be read");
  Key key = **loaded;

  size_t ct_len = raw->size() - kNonceLen - kTagLen;
  const unsigned char* ct = raw->data() + kNonceLen;
  std::string clear(ct_len, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  // The final step compares the tag, so the tag must be set before it. Until that succeeds the
  // decrypted bytes are unauthenticated, and on failure they are wiped, not returned.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Aad(), AadLen()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ct_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<unsigned char*>(ct + ct_len)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(clear.data(), clear.size());
    return Fail("ssh credential: stored value does not match the key file " + key_file);
  }
  return clear;
}

}  // namespace pf::ssher
