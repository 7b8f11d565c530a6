/*
 * Installs scripted routes for a file store on a FakeService: listing with search and paging,
 * download, share and unshare, bulk unshare, upload, and a control route that replaces the stored
 * list. The list lives in a FileStore shared through a shared_ptr by the list route and the
 * control route, guarded by its mutex because reply functions run on the service's handler
 * threads. Uploads depend on the service counting the body and describing its first multipart
 * part, so the reply reports the file's name, type and size without keeping its bytes.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_service.hpp"

namespace pt::test {
namespace {

// The two starting entries, parsed on each install.
const char* kReport =
    R"({"id":"lf-101","filename":"Q3 report.pdf","file_size":482133,"file_size_formatted":"470.8 KB",)"
    R"("mime_type":"application/pdf","created_at":"2025-01-30T09:12:44Z","is_public":false,)"
    R"("share_url":null,"shared_at":null})";
const char* kPhoto =
    R"({"id":"lf-102","filename":"whiteboard.jpg","file_size":"2310977","file_size_formatted":"2.2 MB",)"
    R"("mime_type":"image/jpeg","created_at":"2025-01-29T16:40:03Z","is_public":true,)"
    R"("share_url":"https://loftbin.example/s/k3Jx9","shared_at":"2025-01-29T16:41:10Z"})";

// Escapes quotes and backslashes and drops control characters below 0x20; other bytes pass
// unchanged.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Returns -1 for anything that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One value of a query string, decoded ("+" as a blank), or "" when absent.
std::string query_value(const std::string& query, const std::string& key) {
  std::size_t start = 0;
  // The <= lets an empty query or a trailing "&" still yield one empty pair to check.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    auto eq = pair.find('=');
    // A pair without "=" never matches; the first matching pair wins.
    if (pair.substr(0, eq) == key && eq != std::string::npos) {
      std::string out;
      for (std::size_t i = eq + 1; i < pair.size(); ++i) {
        // A "%" not followed by two hex digits is copied as it is. Example: "Q3%20re+port" decodes
        // to "Q3 re port".
        if (pair[i] == '%' && i + 2 < pair.size() && hex_digit(pair[i + 1]) >= 0 && hex_digit(pair[i + 2]) >= 0) {
          out += static_cast<char>(hex_digit(pair[i + 1]) * 16 + hex_digit(pair[i + 2]));
          i += 2;
        } else {
          out += pair[i] == '+' ? ' ' : pair[i];
        }
      }
      return out;
    }
    start = amp + 1;
  }
  return "";
}

// The stored files: the two above until a test replaces them through /__fake/files.
struct FileStore {
  std::mutex mutex;
  nlohmann::json files;
};

// The list as the service answers it: names holding "q" (without regard to case), then the
// page that "offset" and "limit" ask for; "total" counts every match.
ScriptedReply list_reply(FileStore& store, const RecordedRequest& req) {
  // Search text and file names are both lowered, so the match ignores case.
  std::string q = lower(query_value(req.query, "q"));
  std::string limit = query_value(req.query, "limit");
  std::string offset = query_value(req.query, "offset");
  nlohmann::json matches = nlohmann::json::array();
  {
    std::lock_guard lock(store.mutex);
    for (const auto& f : store.files) {
      std::string name = f.contains("filename") && f["filename"].is_string() ? f["filename"].get<std::string>() : "";
      // An entry without a string filename counts as "" and matches only an empty search.
      if (q.empty() || lower(name).find(q) != std::string::npos) matches.push_back(f);
    }
  }
  // An offset past the matches is clamped to their count; std::stoul throws on text that is not a
  // number.
  std::size_t from = offset.empty() ? 0 : std::min<std::size_t>(std::stoul(offset), matches.size());
  std::size_t n =
      limit.empty() ? matches.size() - from : std::min<std::size_t>(std::stoul(limit), matches.size() - from);
  nlohmann::json page(matches.begin() + static_cast<std::ptrdiff_t>(from),
                      matches.begin() + static_cast<std::ptrdiff_t>(from + n));
  // total counts every match, not just the page.
  return ScriptedReply{200, nlohmann::json{{"ok", true}, {"files", page}, {"total", matches.size()}}.dump()};
}

// "/desktop/loftbin/files/{id}/..." -> "{id}" (still encoded).
std::string id_of(const std::string& path) {
  // Expects a path that starts with the files prefix. Example: a path ending in
  // "files/lf-101/share" gives "lf-101"; with no further slash the rest is returned whole.
  std::string rest = path.substr(std::string("/desktop/loftbin/files/").size());
  return rest.substr(0, rest.find('/'));
}

// A fixed entry carrying the given id; shared picks the public or private share fields.
std::string shared_entry(const std::string& id, bool shared) {
  return R"({"ok":true,"file":{"id":)" + json_string(id) +
         R"(,"filename":"Q3 report.pdf","file_size":482133,"file_size_formatted":"470.8 KB",)"
         R"("mime_type":"application/pdf","created_at":"2025-01-30T09:12:44Z","is_public":)" +
         (shared ? std::string(R"(true,"share_url":"https://loftbin.example/s/)") + id +
                       R"(","shared_at":"2025-01-31T08:00:00Z"})"
                 : std::string(R"(false,"share_url":null,"shared_at":null})")) +
         "}";
}

}  // namespace

// The cloud file store, with two stored files (a test may store others: POST /__fake/files
// with {"files": [...]}); uploads are counted, not kept.
void install_files_routes(FakeService& s) {
  auto store = std::make_shared<FileStore>();
  // Each install gets a fresh store.
  store->files = nlohmann::json::array({nlohmann::json::parse(kReport), nlohmann::json::parse(kPhoto)});
  // Upload bodies are counted, not kept, so large uploads do not fill memory.
  s.stream_bodies_of("/desktop/loftbin/upload");
  s.on("GET", "/desktop/loftbin/files", [store](const RecordedRequest& req) { return list_reply(*store, req); });
  s.on("POST", "/__fake/files", [store](const RecordedRequest& req) {
    // Parsed without exceptions; invalid JSON comes back discarded and answers 400.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("files") || !body["files"].is_array())
      return ScriptedReply{400, R"({"error":"files must be a list"})"};
    std::lock_guard lock(store->mutex);
    // Replaces the whole list; the entries themselves are not checked.
    store->files = body["files"];
    return ScriptedReply{200, R"({"ok":true})"};
  });
  // Any GET below a file returns the same fixed bytes; the list route without the trailing slash
  // is an exact route and takes precedence only for that path.
  s.on_prefix("GET", "/desktop/loftbin/files/", [](const RecordedRequest&) {
    ScriptedReply r{200, "%PDF-1.4\n% a small stored file\n"};
    r.content_type = "application/octet-stream";
    return r;
  });
  // Any POST below a file answers as if sharing it.
  s.on_prefix("POST", "/desktop/loftbin/files/", [](const RecordedRequest& req) {
    return ScriptedReply{200, shared_entry(id_of(req.path), true)};
  });
  s.on_prefix("DELETE", "/desktop/loftbin/files/", [](const RecordedRequest& req) {
    // A path ending in "/share" answers as an unshare; any other delete answers a plain ok.
    if (req.path.size() > 6 && req.path.compare(req.path.size() - 6, 6, "/share") == 0)
      return ScriptedReply{200, shared_entry(id_of(req.path), false)};
    return ScriptedReply{200, R"({"ok":true})"};
  });
  s.on("POST", "/desktop/loftbin/share/disable-all", ScriptedReply{200, R"({"ok":true,"disabled":1})"});
  // Atomic because upload replies may run on several threads at once; the first id issued is
  // lf-201.
  auto counter = std::make_shared<std::atomic<int>>(200);
  s.on("POST", "/desktop/loftbin/upload", [counter](const RecordedRequest& req) {
    // Needs a multipart body whose first part is named "files"; anything else answers 400.
    if (!req.multipart || req.part_name != "files") return ScriptedReply{400, R"({"error":"no file part"})"};
    std::string id = "lf-" + std::to_string(++*counter);
    return ScriptedReply{200, R"({"ok":true,"files":[{"id":")" + id + R"(","filename":)" +
                                  json_string(req.part_filename) + R"(,"file_size":)" + std::to_string(req.part_size) +
                                  R"(,"file_size_formatted":null,"mime_type":)" + json_string(req.part_content_type) +
                                  R"(,"created_at":"2025-01-31T08:00:00Z","is_public":false,"share_url":null,)"
                                  R"("shared_at":null}]})"};
  });
}

}  // namespace pt::test
