// libcurl, loaded when the cloud is first used rather than when the program
// starts (see base/lazy_library.h): libcurl brings some thirty libraries
// with it (TLS, HTTP/2, LDAP, Kerberos, ...), which a client run such as
// `voxlet status` never needs, and the idle daemon does not need either until
// its first request.
//
// The libcurl functions the cloud client calls, with libcurl's own
// signatures. Should the library be missing, each fails the way libcurl
// reports failures (null handles, error codes), which the client handles.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/lazy_library.h"

namespace {

voxlet::LazyLibrary& libcurl() {
  static voxlet::LazyLibrary lib("libcurl.so.4", "libcurl.so");
  return lib;
}

// The function `name` of libcurl, looked up once.
#define CURL_FUNCTION(name) static const auto fn = libcurl().function<decltype(&name)>(#name)

// libcurl's memory, every block of which is wiped before it is given back:
// its request buffers hold the Authorization header, key and all, and a
// block freed as it is stays readable in the heap until it is reused.
void wipingFree(void* p) {
  if (!p) return;
  ::explicit_bzero(p, ::malloc_usable_size(p));
  std::free(p);
}

void* wipingRealloc(void* p, size_t size) {
  if (!p) return std::malloc(size);
  size_t had = ::malloc_usable_size(p);
  if (size <= had && size > 0) return p;
  // Moved by hand, so that the old block is wiped too.
  void* q = std::malloc(size ? size : 1);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(had, size));
  wipingFree(p);
  return q;
}

char* wipingStrdup(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  CURL_FUNCTION(curl_global_init_mem);
  return fn ? fn(flags, std::malloc, wipingFree, wipingRealloc, wipingStrdup, std::calloc) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  CURL_FUNCTION(curl_easy_init);
  return fn ? fn() : nullptr;
}

// The two functions that take variable arguments are defined under their
// libcurl names with an int in place of the option enum: va_start is only
// defined for a last parameter that default promotion leaves alone, which an
// enum is not, and the calling convention passes both alike.
extern "C" CURLcode easySetopt(CURL* curl, int option, ...) __asm__("curl_easy_setopt");
extern "C" CURLSHcode shareSetopt(CURLSH* share, int option, ...) __asm__("curl_share_setopt");

// Every option takes one argument whose type its number tells, as in libcurl.
CURLcode easySetopt(CURL* curl, int option, ...) {
  CURL_FUNCTION(curl_easy_setopt);
  if (!fn) return CURLE_FAILED_INIT;
  auto opt = static_cast<CURLoption>(option);
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = fn(curl, opt, v);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = fn(curl, opt, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = fn(curl, opt, v);
  }
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* curl) {
  CURL_FUNCTION(curl_easy_cleanup);
  if (fn) fn(curl);
}

void curl_easy_reset(CURL* curl) {
  CURL_FUNCTION(curl_easy_reset);
  if (fn) fn(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  CURL_FUNCTION(curl_easy_strerror);
  return fn ? fn(code) : "libcurl is not installed";
}

void curl_free(void* p) {
  CURL_FUNCTION(curl_free);
  if (fn) fn(p);
}

CURLM* curl_multi_init(void) {
  CURL_FUNCTION(curl_multi_init);
  return fn ? fn() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* e) {
  CURL_FUNCTION(curl_multi_add_handle);
  return fn ? fn(m, e) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* e) {
  CURL_FUNCTION(curl_multi_remove_handle);
  return fn ? fn(m, e) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  CURL_FUNCTION(curl_multi_perform);
  return fn ? fn(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeoutMs, int* ret) {
  CURL_FUNCTION(curl_multi_poll);
  return fn ? fn(m, extra, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  CURL_FUNCTION(curl_multi_wakeup);
  return fn ? fn(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  CURL_FUNCTION(curl_multi_info_read);
  return fn ? fn(m, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  CURL_FUNCTION(curl_multi_cleanup);
  return fn ? fn(m) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  CURL_FUNCTION(curl_multi_strerror);
  return fn ? fn(code) : "libcurl is not installed";
}

CURLSH* curl_share_init(void) {
  CURL_FUNCTION(curl_share_init);
  return fn ? fn() : nullptr;
}

// As libcurl reads them: an int for CURLSHOPT_SHARE and _UNSHARE, a pointer
// for the rest.
CURLSHcode shareSetopt(CURLSH* share, int option, ...) {
  CURL_FUNCTION(curl_share_setopt);
  if (!fn) return CURLSHE_NOT_BUILT_IN;
  auto opt = static_cast<CURLSHoption>(option);
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    int v = va_arg(ap, int);
    rc = fn(share, opt, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = fn(share, opt, v);
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  CURL_FUNCTION(curl_share_cleanup);
  return fn ? fn(share) : CURLSHE_INVALID;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  CURL_FUNCTION(curl_slist_append);
  return fn ? fn(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  CURL_FUNCTION(curl_slist_free_all);
  if (fn) fn(list);
}

CURLU* curl_url(void) {
  CURL_FUNCTION(curl_url);
  return fn ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  CURL_FUNCTION(curl_url_cleanup);
  if (fn) fn(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  CURL_FUNCTION(curl_url_get);
  return fn ? fn(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  CURL_FUNCTION(curl_url_set);
  return fn ? fn(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
