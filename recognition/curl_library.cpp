// libcurl, loaded when the cloud is first used rather than when the program
// starts. libcurl brings some thirty libraries with it (TLS, HTTP/2, LDAP,
// Kerberos, ...); a client run such as `voxlet status` never needs them, and
// loading them at start-up made every short run several times slower.
//
// This file defines the libcurl functions the cloud client calls, with
// libcurl's own signatures, and forwards each to the library loaded with
// dlopen. Should the library be missing, the functions fail the way libcurl
// reports failures (null handles, error codes), which the client handles.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Api {
  bool ok = false;
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  void (*easyCleanup)(CURL*);
  void (*easyReset)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  void (*free)(void*);
  CURLM* (*multiInit)();
  CURLMcode (*multiAdd)(CURLM*, CURL*);
  CURLMcode (*multiRemove)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiCleanup)(CURLM*);
  const char* (*multiStrerror)(CURLMcode);
  CURLSH* (*shareInit)();
  CURLSHcode (*shareSetopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*shareCleanup)(CURLSH*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  void (*urlCleanup)(CURLU*);
  CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

Api load() {
  Api a{};
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = ::dlopen("libcurl.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return a;
  a.ok = bind(lib, "curl_global_init", a.globalInit) && bind(lib, "curl_easy_init", a.easyInit) &&
         bind(lib, "curl_easy_setopt", a.easySetopt) && bind(lib, "curl_easy_cleanup", a.easyCleanup) &&
         bind(lib, "curl_easy_reset", a.easyReset) && bind(lib, "curl_easy_strerror", a.easyStrerror) &&
         bind(lib, "curl_free", a.free) && bind(lib, "curl_multi_init", a.multiInit) &&
         bind(lib, "curl_multi_add_handle", a.multiAdd) && bind(lib, "curl_multi_remove_handle", a.multiRemove) &&
         bind(lib, "curl_multi_perform", a.multiPerform) && bind(lib, "curl_multi_poll", a.multiPoll) &&
         bind(lib, "curl_multi_wakeup", a.multiWakeup) && bind(lib, "curl_multi_info_read", a.multiInfoRead) &&
         bind(lib, "curl_multi_cleanup", a.multiCleanup) && bind(lib, "curl_multi_strerror", a.multiStrerror) &&
         bind(lib, "curl_share_init", a.shareInit) && bind(lib, "curl_share_setopt", a.shareSetopt) &&
         bind(lib, "curl_share_cleanup", a.shareCleanup) && bind(lib, "curl_slist_append", a.slistAppend) &&
         bind(lib, "curl_slist_free_all", a.slistFreeAll) && bind(lib, "curl_url", a.url) &&
         bind(lib, "curl_url_cleanup", a.urlCleanup) && bind(lib, "curl_url_get", a.urlGet) &&
         bind(lib, "curl_url_set", a.urlSet);
  return a;  // the library stays loaded for the life of the process
}

// Loaded once, on first use, from whichever thread gets there first.
const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().ok ? api().globalInit(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return api().ok ? api().easyInit() : nullptr; }

// Every option takes one argument whose type its number tells, as in libcurl.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = api().easySetopt(curl, option, v);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = api().easySetopt(curl, option, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = api().easySetopt(curl, option, v);
  }
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* curl) {
  if (api().ok) api().easyCleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (api().ok) api().easyReset(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  return api().ok ? api().easyStrerror(code) : "libcurl is not installed";
}

void curl_free(void* p) {
  if (api().ok) api().free(p);
}

CURLM* curl_multi_init(void) { return api().ok ? api().multiInit() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* e) {
  return api().ok ? api().multiAdd(m, e) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* e) {
  return api().ok ? api().multiRemove(m, e) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api().ok ? api().multiPerform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeoutMs, int* ret) {
  return api().ok ? api().multiPoll(m, extra, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) { return api().ok ? api().multiWakeup(m) : CURLM_INTERNAL_ERROR; }

CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return api().ok ? api().multiInfoRead(m, left) : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) { return api().ok ? api().multiCleanup(m) : CURLM_INTERNAL_ERROR; }

const char* curl_multi_strerror(CURLMcode code) {
  return api().ok ? api().multiStrerror(code) : "libcurl is not installed";
}

CURLSH* curl_share_init(void) { return api().ok ? api().shareInit() : nullptr; }

// As libcurl reads them: an int for CURLSHOPT_SHARE and _UNSHARE, a pointer
// for the rest.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!api().ok) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    int v = va_arg(ap, int);
    rc = api().shareSetopt(share, option, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = api().shareSetopt(share, option, v);
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return api().ok ? api().shareCleanup(share) : CURLSHE_INVALID; }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return api().ok ? api().slistAppend(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (api().ok) api().slistFreeAll(list);
}

CURLU* curl_url(void) { return api().ok ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (api().ok) api().urlCleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return api().ok ? api().urlGet(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().ok ? api().urlSet(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
