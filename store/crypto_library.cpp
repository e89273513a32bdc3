// libcrypto, loaded when a digest, a cipher or random bytes are first needed
// rather than when the program starts (see base/lazy_library.h): libcrypto
// runs its initialisation as it is loaded, which every short client run paid
// for nothing.
//
// The libcrypto functions the system calls, with libcrypto's signatures;
// should the library be missing, each fails as libcrypto reports failures
// (0 or null), and OPENSSL_cleanse still wipes.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/lazy_library.h"

namespace {

voxlet::LazyLibrary& libcrypto() {
  static voxlet::LazyLibrary lib("libcrypto.so.3", "libcrypto.so");
  return lib;
}

// The function `name` of libcrypto, looked up once.
#define CRYPTO_FUNCTION(name) static const auto fn = libcrypto().function<decltype(&name)>(#name)

}  // namespace

extern "C" {

int RAND_bytes(unsigned char* buf, int num) {
  CRYPTO_FUNCTION(RAND_bytes);
  return fn ? fn(buf, num) : 0;
}

void OPENSSL_cleanse(void* ptr, size_t len) {
  CRYPTO_FUNCTION(OPENSSL_cleanse);
  if (fn) return fn(ptr, len);
  // Writes through a volatile pointer are never left out as dead stores.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(ptr);
  while (len--) *p++ = 0;
}

const EVP_MD* EVP_sha256(void) {
  CRYPTO_FUNCTION(EVP_sha256);
  return fn ? fn() : nullptr;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  CRYPTO_FUNCTION(EVP_Digest);
  return fn && type ? fn(data, count, md, size, type, impl) : 0;
}

const EVP_CIPHER* EVP_aes_128_gcm(void) {
  CRYPTO_FUNCTION(EVP_aes_128_gcm);
  return fn ? fn() : nullptr;
}

const EVP_CIPHER* EVP_aes_192_gcm(void) {
  CRYPTO_FUNCTION(EVP_aes_192_gcm);
  return fn ? fn() : nullptr;
}

const EVP_CIPHER* EVP_aes_256_gcm(void) {
  CRYPTO_FUNCTION(EVP_aes_256_gcm);
  return fn ? fn() : nullptr;
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) {
  CRYPTO_FUNCTION(EVP_CIPHER_CTX_new);
  return fn ? fn() : nullptr;
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) {
  CRYPTO_FUNCTION(EVP_CIPHER_CTX_free);
  if (fn) fn(c);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* c, int type, int arg, void* ptr) {
  CRYPTO_FUNCTION(EVP_CIPHER_CTX_ctrl);
  return fn ? fn(c, type, arg, ptr) : 0;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  CRYPTO_FUNCTION(EVP_EncryptInit_ex);
  return fn ? fn(c, cipher, impl, key, iv) : 0;
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* c, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  CRYPTO_FUNCTION(EVP_EncryptUpdate);
  return fn ? fn(c, out, outl, in, inl) : 0;
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* c, unsigned char* out, int* outl) {
  CRYPTO_FUNCTION(EVP_EncryptFinal_ex);
  return fn ? fn(c, out, outl) : 0;
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  CRYPTO_FUNCTION(EVP_DecryptInit_ex);
  return fn ? fn(c, cipher, impl, key, iv) : 0;
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* c, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  CRYPTO_FUNCTION(EVP_DecryptUpdate);
  return fn ? fn(c, out, outl, in, inl) : 0;
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* c, unsigned char* outm, int* outl) {
  CRYPTO_FUNCTION(EVP_DecryptFinal_ex);
  return fn ? fn(c, outm, outl) : 0;
}

}  // extern "C"
