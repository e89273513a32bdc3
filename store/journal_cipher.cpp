/*
 * Encrypts and decrypts journal entries with AES-GCM and manages the key they share. journalCipher
 * reads the key file, creating it on request, checks its length and hands the key to a
 * JournalCipher, whose seal and open do the work. A sealed entry is nonce, ciphertext and tag in
 * one string, so open needs nothing but that string and the key. Key bytes are wiped when a cipher
 * is destroyed or overwritten.
 */
#include "store/journal_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "store/settings.h"

namespace voxlet {

namespace {

// Sealing adds 12 + 16 = 28 bytes: 100 bytes of text become 128.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kNewKeyBytes = 32;

// The key's length alone picks the AES variant. Null for other lengths also serves callers as the
// length check.
const EVP_CIPHER* gcmFor(size_t keyBytes) {
  switch (keyBytes) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error cryptoError(const char* what) { return Error::make(std::string("history cipher: ") + what); }

// Makes the key file, or takes the one another thread or process made
// first. The key is written whole under a temporary name and then moved into
// place without replacing anything, so a reader never sees a short key and
// two creators agree on one.
Result<std::string> createKey(const std::string& path) {
  std::string key(kNewKeyBytes, '\0');
  if (RAND_bytes(bytesOf(key), static_cast<int>(key.size())) != 1) return {"", cryptoError("no random bytes")};
  // A name already taken is not an error here: the file is read back below, so the loser of a race
  // returns the winner's key, not its own.
  auto placed = saveNew("history.key", key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!placed.ok()) return {"", placed.err};
  return readFile(path);
}

}  // namespace

JournalCipher::JournalCipher(std::string key) : key_(std::move(key)) {}

JournalCipher::~JournalCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Clearing leaves the source with a key of length 0, so using it afterwards gives "invalid key
// length".
JournalCipher::JournalCipher(JournalCipher&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }

JournalCipher& JournalCipher::operator=(JournalCipher&& o) noexcept {
  // Without this test, self-assignment would wipe the very key it is about to keep.
  if (this != &o) {
    OPENSSL_cleanse(key_.data(), key_.size());
    key_ = std::move(o.key_);
    o.key_.clear();
  }
  return *this;
}

Result<std::string> JournalCipher::seal(std::string_view plaintext) const {
  const EVP_CIPHER* type = gcmFor(key_.size());
  if (!type) return {"", cryptoError("invalid key length")};
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  unsigned char* nonce = bytesOf(out);
  // Drawn anew for each call, since GCM must not use a nonce twice under one key.
  if (RAND_bytes(nonce, kNonceBytes) != 1) return {"", cryptoError("no random bytes")};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM outputs as many bytes as it is given and the final step adds none, hence both length
  // checks. The tag can be fetched only after that step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), type, nullptr, bytesOf(key_), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceBytes, &len, bytesOf(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      static_cast<size_t>(len) != plaintext.size() ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceBytes + len, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, nonce + kNonceBytes + plaintext.size()) != 1)
    return {"", cryptoError("encryption failed")};
  return {std::move(out), Error()};
}

Result<std::string> JournalCipher::open(std::string_view sealed) const {
  const EVP_CIPHER* type = gcmFor(key_.size());
  if (!type) return {"", cryptoError("invalid key length")};
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid and holds an empty
  // text.
  if (sealed.size() < kNonceBytes + kTagBytes) return {"", cryptoError("message authentication failed")};
  size_t bodySize = sealed.size() - kNonceBytes - kTagBytes;
  std::string out(bodySize, '\0');
  std::string tag(sealed.substr(kNonceBytes + bodySize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), type, nullptr, bytesOf(key_), bytesOf(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytesOf(out), &len, bytesOf(sealed) + kNonceBytes, static_cast<int>(bodySize)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return {"", cryptoError("decryption failed")};
  int finalLen = 0;
  // The tag is compared only here, after the text was already decrypted into out; on a mismatch
  // that unverified text is wiped, not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(out) + len, &finalLen) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return {"", cryptoError("message authentication failed")};
  }
  return {std::move(out), Error()};
}

Result<JournalCipher> journalCipher(bool create) {
  std::string path = config("history.key");
  if (path.empty()) return {{}, Error::make("missing config directory")};
  auto read = readFile(path);
  if (!read.ok()) {
    struct stat st;
    // A key is created only when the file is truly absent. If it exists but cannot be read, or is
    // a dangling link, which lstat still finds, the read error is returned.
    if (!create || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return {{}, read.err};
    read = createKey(path);
    if (!read.ok()) return {{}, read.err};
  }
  if (!gcmFor(read.value.size())) {
    OPENSSL_cleanse(read.value.data(), read.value.size());
    return {{}, Error::make("history.key: invalid AES key length " + std::to_string(read.value.size()))};
  }
  return {JournalCipher(std::move(read.value)), Error()};
}

}  // namespace voxlet
