#include "core/http.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace pt {
namespace {

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  long head_status = 0;        // status line of the reply whose headers are arriving
  bool head_has_location = false;
  bool final_head_done = false;  // the final reply's headers are complete
  bool stopped_after_head = false;
  bool body_too_large = false;
  bool sink_refused = false;
  std::uint64_t multipart_sent = 0;
  bool multipart_short = false;
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (starts_with_ci(line, "http/")) {
    t->head_status = 0;
    t->head_has_location = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->head_status = code;
    }
    return len;
  }
  if (starts_with_ci(line, "location:")) {
    t->head_has_location = true;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long s = t->head_status;
    if (s >= 100 && s < 200) return len;                               // interim reply
    if (s >= 300 && s < 400 && t->head_has_location) return len;       // redirect being followed
    t->final_head_done = true;
    t->response.status = s;
    const BodyRead rule = t->request->read_body;
    if (rule == BodyRead::Never || (rule == BodyRead::OnSuccess && !is_success_status(s)) ||
        (rule == BodyRead::OnFailure && is_success_status(s))) {
      t->stopped_after_head = true;
      return 0;  // ends the transfer: the body is not waited for
    }
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->request->body_sink) {
    if (!t->request->body_sink(data, len)) {
      t->sink_refused = true;
      return 0;
    }
    return len;
  }
  if (t->response.body.size() + len > t->request->max_body_bytes) {
    t->body_too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

std::size_t on_multipart_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const MultipartFile& part = *t->request->multipart;
  std::uint64_t left = part.size - t->multipart_sent;
  std::size_t want = size * n;
  if (left < want) want = static_cast<std::size_t>(left);
  if (want == 0) return 0;
  long long got = part.read(buf, want);
  if (got <= 0) {
    // The file ended early or failed: never send a body shorter than declared.
    t->multipart_short = true;
    return CURL_READFUNC_ABORT;
  }
  t->multipart_sent += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

std::string for_url(std::string_view what, const std::string& url) {
  std::string s(what);
  s += " for url (";
  s += url;
  s += ')';
  return s;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

HttpResult http_send(const HttpRequest& request) {
  http_global_init();
  const std::string& url = request.url;

  // libcurl reads the URL as a C string: one holding a NUL would leave cut short, as
  // another URL than the one built and checked.
  if (url.find('\0') != std::string::npos) return HttpError{"builder error"};
  // A URL that curl's parser refuses (empty, relative, malformed) never leaves.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return HttpError{"builder error"};
  {
    char* scheme = nullptr;
    bool web = false;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
      curl_free(scheme);
    }
    if (!web) return HttpError{for_url("builder error", url)};
  }
  for (const auto& h : request.headers) {
    if (!is_valid_header_value(h.value) || h.name.empty() ||
        h.name.find_first_of(":\r\n \t") != std::string::npos)
      return HttpError{for_url("builder error", url)};
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return HttpError{for_url("builder error", url)};
  CURL* c = curl.get();
  Transfer t;
  t.request = &request;
  t.handle = c;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : request.headers) {
    // "Name;" sends an empty value; "Name:" would remove curl's own header instead.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const std::string& m = request.method;
  if (request.multipart) {
    const MultipartFile& mp = *request.multipart;
    mime.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, mp.field_name.c_str());
    curl_mime_filename(part, mp.filename.c_str());
    curl_mime_type(part, mp.content_type.c_str());
    curl_mime_data_cb(part, static_cast<curl_off_t>(mp.size), on_multipart_read, nullptr, nullptr, &t);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    add_header("Expect:");  // no 100-continue round trip before large bodies
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // An explicit zero length: some servers read a bodiless PUT until the connection closes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);

  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) t.response.content_type = ct;

  if (rc == CURLE_OK) {
    if (!t.final_head_done) {
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      t.response.status = code;
    }
    if (t.response.status == 0) return HttpError{for_url("error sending request", url)};
    t.response.body_read = true;
    return t.response;
  }
  if (t.stopped_after_head) return t.response;  // body deliberately not read
  if (rc == CURLE_TOO_MANY_REDIRECTS) return HttpError{for_url("error following redirect", url)};
  if (!t.final_head_done) return HttpError{for_url("error sending request", url)};
  // The head arrived; the body broke off, timed out, overflowed or was refused by the sink.
  t.response.body.clear();
  t.response.body_read = false;
  return t.response;
}

}  // namespace pt
