// libcurl is loaded when the transport first needs it, not by the dynamic loader at start: the
// library and the twenty it needs cost the window's start about 10 ms before main. These are
// the functions the transport calls, under their own names, so the header's type checks still
// hold at every call; each forwards to the library's own.
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>

#include <curl/curl.h>

#include "core/logging.hpp"

namespace {

void* library() {
  static void* handle = [] {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      pt::logger().error("Cannot load libcurl ({}); no service call can be made", why ? why : "unknown error");
    }
    return h;
  }();
  return handle;
}

template <class F>
F* symbol(const char* name) {
  void* lib = library();
  return lib ? reinterpret_cast<F*>(::dlsym(lib, name)) : nullptr;
}

// The one value after the option, read as the type its number range stands for, as libcurl
// itself reads it.
template <class Fn, class Handle, class Option>
auto forward_option(Fn* fn, Handle* handle, Option option, va_list ap) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(ap, long));
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(ap, void*));
  if (kind < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(ap, void (*)()));
  if (kind < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(ap, curl_off_t));
  return fn(handle, option, va_arg(ap, void*));
}

}  // namespace

// NOLINTBEGIN(bugprone-macro-parentheses): the macros' arguments are types, names and
// parameter lists, which parentheses would break.
#define PT_CURL_FORWARD(ret, name, params, args, failed) \
  extern "C" ret(name) params {                          \
    static auto* fn = symbol<ret params>(#name);         \
    if (!fn) return failed;                              \
    return fn args;                                      \
  }

PT_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
PT_CURL_FORWARD(CURL*, curl_easy_init, (void), (), nullptr)
PT_CURL_FORWARD(void, curl_easy_cleanup, (CURL * curl), (curl), )
PT_CURL_FORWARD(CURLcode, curl_easy_pause, (CURL * curl, int bitmask), (curl, bitmask), CURLE_FAILED_INIT)
PT_CURL_FORWARD(CURLM*, curl_multi_init, (void), (), nullptr)
PT_CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
PT_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy), CURLM_INTERNAL_ERROR)
PT_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy), CURLM_INTERNAL_ERROR)
PT_CURL_FORWARD(CURLMcode, curl_multi_socket_action, (CURLM * multi, curl_socket_t s, int events, int* running),
                (multi, s, events, running), CURLM_INTERNAL_ERROR)
PT_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued), nullptr)
PT_CURL_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data), nullptr)
PT_CURL_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list), )
PT_CURL_FORWARD(CURLU*, curl_url, (void), (), nullptr)
PT_CURL_FORWARD(CURLUcode, curl_url_set, (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
                (url, what, part, flags), CURLUE_OUT_OF_MEMORY)
PT_CURL_FORWARD(CURLUcode, curl_url_get, (CURLU * url, CURLUPart what, char** part, unsigned int flags),
                (url, what, part, flags), CURLUE_OUT_OF_MEMORY)
PT_CURL_FORWARD(void, curl_url_cleanup, (CURLU * url), (url), )
PT_CURL_FORWARD(void, curl_free, (void* p), (p), )
PT_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl could not be loaded")
PT_CURL_FORWARD(curl_mime*, curl_mime_init, (CURL * easy), (easy), nullptr)
PT_CURL_FORWARD(void, curl_mime_free, (curl_mime * mime), (mime), )
PT_CURL_FORWARD(curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime), nullptr)
PT_CURL_FORWARD(CURLcode, curl_mime_name, (curl_mimepart * part, const char* name), (part, name), CURLE_FAILED_INIT)
PT_CURL_FORWARD(CURLcode, curl_mime_filename, (curl_mimepart * part, const char* name), (part, name), CURLE_FAILED_INIT)
PT_CURL_FORWARD(CURLcode, curl_mime_type, (curl_mimepart * part, const char* type), (part, type), CURLE_FAILED_INIT)
PT_CURL_FORWARD(CURLcode, curl_mime_data_cb,
                (curl_mimepart * part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                 curl_free_callback free_fn, void* arg),
                (part, size, read, seek, free_fn, arg), CURLE_FAILED_INIT)

#undef PT_CURL_FORWARD

// The functions that take a value after their option. va_start is defined only on a parameter
// that passes through "..." unchanged, which the header's option enums do not (they are promoted
// on the way), and the header's declarations cannot be defined with another type: so these are
// functions of their own, taking the enum's own integer type, given the library's names as
// symbols. They hand the library the enum again.
#define PT_CURL_FORWARD_VARIADIC(ret, name, handle_type, option_type) \
  extern "C" ret pt_##name(handle_type* handle, std::underlying_type_t<option_type> option, ...) __asm__(#name);

PT_CURL_FORWARD_VARIADIC(CURLcode, curl_easy_setopt, CURL, CURLoption)
PT_CURL_FORWARD_VARIADIC(CURLMcode, curl_multi_setopt, CURLM, CURLMoption)
PT_CURL_FORWARD_VARIADIC(CURLcode, curl_easy_getinfo, CURL, CURLINFO)

#undef PT_CURL_FORWARD_VARIADIC

// The setopt functions: the value after the option goes on as the type the option takes.
#define PT_CURL_FORWARD_SETOPT(ret, name, handle_type, option_type, failed)             \
  ret pt_##name(handle_type* handle, std::underlying_type_t<option_type> option, ...) { \
    static auto* fn = symbol<ret(handle_type*, option_type, ...)>(#name);               \
    if (!fn) return failed;                                                             \
    va_list ap;                                                                         \
    va_start(ap, option);                                                               \
    ret result = forward_option(fn, handle, static_cast<option_type>(option), ap);      \
    va_end(ap);                                                                         \
    return result;                                                                      \
  }

PT_CURL_FORWARD_SETOPT(CURLcode, curl_easy_setopt, CURL, CURLoption, CURLE_FAILED_INIT)
PT_CURL_FORWARD_SETOPT(CURLMcode, curl_multi_setopt, CURLM, CURLMoption, CURLM_INTERNAL_ERROR)

#undef PT_CURL_FORWARD_SETOPT
// NOLINTEND(bugprone-macro-parentheses)

// Every piece of information is written through the one pointer that follows.
CURLcode pt_curl_easy_getinfo(CURL* curl, std::underlying_type_t<CURLINFO> info, ...) {
  static auto* fn = symbol<CURLcode(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, static_cast<CURLINFO>(info), out);
}
