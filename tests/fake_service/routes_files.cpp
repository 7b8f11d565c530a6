#include <atomic>
#include <memory>
#include <string>

#include "fake_service.hpp"

namespace pt::test {
namespace {

const char* kReport =
    R"({"id":"lf-101","filename":"Q3 report.pdf","file_size":482133,"file_size_formatted":"470.8 KB",)"
    R"("mime_type":"application/pdf","created_at":"2025-01-30T09:12:44Z","is_public":false,)"
    R"("share_url":null,"shared_at":null})";
const char* kPhoto =
    R"({"id":"lf-102","filename":"whiteboard.jpg","file_size":"2310977","file_size_formatted":"2.2 MB",)"
    R"("mime_type":"image/jpeg","created_at":"2025-01-29T16:40:03Z","is_public":true,)"
    R"("share_url":"https://loftbin.example/s/k3Jx9","shared_at":"2025-01-29T16:41:10Z"})";

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// "/desktop/loftbin/files/{id}/..." -> "{id}" (still encoded).
std::string id_of(const std::string& path) {
  std::string rest = path.substr(std::string("/desktop/loftbin/files/").size());
  return rest.substr(0, rest.find('/'));
}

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

// The cloud file store, with two stored files; uploads are counted, not kept.
void install_files_routes(FakeService& s) {
  s.stream_bodies_of("/desktop/loftbin/upload");
  s.on("GET", "/desktop/loftbin/files",
       ScriptedReply{200, std::string(R"({"ok":true,"files":[)") + kReport + "," + kPhoto + R"(],"total":2})"});
  s.on_prefix("GET", "/desktop/loftbin/files/", [](const RecordedRequest&) {
    ScriptedReply r{200, "%PDF-1.4\n% a small stored file\n"};
    r.content_type = "application/octet-stream";
    return r;
  });
  s.on_prefix("POST", "/desktop/loftbin/files/",
              [](const RecordedRequest& req) { return ScriptedReply{200, shared_entry(id_of(req.path), true)}; });
  s.on_prefix("DELETE", "/desktop/loftbin/files/", [](const RecordedRequest& req) {
    if (req.path.size() > 6 && req.path.compare(req.path.size() - 6, 6, "/share") == 0)
      return ScriptedReply{200, shared_entry(id_of(req.path), false)};
    return ScriptedReply{200, R"({"ok":true})"};
  });
  s.on("POST", "/desktop/loftbin/share/disable-all", ScriptedReply{200, R"({"ok":true,"disabled":1})"});
  auto counter = std::make_shared<std::atomic<int>>(200);
  s.on("POST", "/desktop/loftbin/upload", [counter](const RecordedRequest& req) {
    if (!req.multipart || req.part_name != "files") return ScriptedReply{400, R"({"error":"no file part"})"};
    std::string id = "lf-" + std::to_string(++*counter);
    return ScriptedReply{200, R"({"ok":true,"files":[{"id":")" + id + R"(","filename":)" +
                                  json_string(req.part_filename) +
                                  R"(,"file_size":)" + std::to_string(req.part_size) +
                                  R"(,"file_size_formatted":null,"mime_type":)" +
                                  json_string(req.part_content_type) +
                                  R"(,"created_at":"2025-01-31T08:00:00Z","is_public":false,"share_url":null,)"
                                  R"("shared_at":null}]})"};
  });
}

}  // namespace pt::test
