#include "files/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/charset.hpp"
#include "core/local_paths.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/service.hpp"
#include "core/utf8.hpp"
#include "files/folder_watcher.hpp"
#include "files/loftbin_records.hpp"
#include "files/mime_types.hpp"
#include "workspace/frame.hpp"

namespace pt {
namespace {

// The first `n` Unicode scalars of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) { return s.substr(0, utf8_prefix_length(s, n)); }

// A file the checks opened and what reading it came to; owned jointly by the upload and the
// pool job reading its next piece, which may end after the upload did.
struct OpenedFile {
  explicit OpenedFile(int descriptor) : fd(descriptor) {}
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int fd;
  std::string path;
  // Written by the reads; read once the request has ended, which a read still under way on
  // the pool may outlast.
  std::atomic<int> read_error = 0;
  std::atomic<bool> ended_early = false;
};

struct FileOutcome {
  bool ok = false;
  std::string error;
  LoftbinFileResult result;
  std::optional<std::string> file_id;
};

FileOutcome fail(std::string e) { return {false, std::move(e), {}, std::nullopt}; }

void run_hook(const TestHooks& hooks, UploadStep step, const std::string& path) {
  if (hooks.upload_file_hook) hooks.upload_file_hook(step, path);
}

// A file the user approved by its real path has no symbolic link on the way; one found there
// now was put in after the approval and is not followed.
constexpr const char* kLinkPutIn = "Refused: it changed since it was shown (a symbolic link is now on its way)";

std::string refused_or(const std::string& path, int err) {
  if (err == ELOOP || (err == ENOTDIR && describe_local_path(path).through_link)) return kLinkPutIn;
  return "Failed to open file: " + os_error_text(err);
}

struct CheckedFile {
  std::string error;  // empty when the file is open and may be sent
  std::shared_ptr<OpenedFile> file;
  std::uint64_t size = 0;
  std::string mime;
};

CheckedFile refused(std::string e) { return {std::move(e), nullptr, 0, {}}; }

// The checks and the open, which may wait on a slow disk: run on the blocking pool.
CheckedFile check_and_open(const TestHooks& hooks, const std::string& path, const std::string& local_name,
                           bool follow_links) {
  run_hook(hooks, UploadStep::Check, path);
  if (!follow_links && !is_real_path(path)) return refused("Refused: not an absolute path without . or ..");
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return refused("Cannot read file: " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return refused(kLinkPutIn);
  if (!S_ISREG(st.st_mode)) return refused("Not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxUploadBytes)
    return refused("File too large (" + std::to_string(st.st_size) + " bytes, max 500 MB)");
  std::string mime = mime_type_for_name(local_name);
  struct stat again {};
  if (::stat(path.c_str(), &again) != 0) return refused("Failed to read file metadata: " + os_error_text(errno));
  // Non-blocking, so that a pipe put in the file's place cannot hold the open.
  constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  auto file = std::make_shared<OpenedFile>(follow_links ? ::open(path.c_str(), kOpenFlags)
                                                        : open_without_links(path, kOpenFlags));
  if (file->fd < 0)
    return refused(follow_links ? "Failed to open file: " + os_error_text(errno) : refused_or(path, errno));
  file->path = path;
  // The length declared is that of what was opened, which may not be what the path named a
  // moment ago; the HTTP layer sends exactly that many bytes or aborts the request.
  struct stat opened {};
  if (::fstat(file->fd, &opened) != 0) return refused("Failed to read file metadata: " + os_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return refused("Not a regular file");
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxUploadBytes)
    return refused("File too large (" + std::to_string(opened.st_size) + " bytes, max 500 MB)");
  ::fcntl(file->fd, F_SETFL, 0);
  return {{}, std::move(file), static_cast<std::uint64_t>(opened.st_size), std::move(mime)};
}

// One piece of the file, on the blocking pool.
long long read_piece(const TestHooks& hooks, OpenedFile& f, char* buf, std::size_t max) {
  run_hook(hooks, UploadStep::Read, f.path);
  for (;;) {
    ssize_t n = ::read(f.fd, buf, max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) f.read_error = errno;
    if (n == 0) f.ended_early = true;
    return n <= 0 ? -1 : n;
  }
}

// The checks and the reads run on the pool; like the file, the hooks they run are theirs to hold.
asio::awaitable<FileOutcome> upload_one(Runtime& runtime, SharedHooks hooks, std::string token, std::string path,
                                        std::string local_name, bool follow_links) {
  auto checks = [hooks, path, local_name, follow_links] {
    return check_and_open(*hooks, path, local_name, follow_links);
  };
  CheckedFile checked = co_await runtime.blocking(std::move(checks));
  if (!checked.error.empty()) co_return fail(std::move(checked.error));
  std::shared_ptr<OpenedFile> file = checked.file;
  const std::string& mime = checked.mime;

  MultipartFile part;
  part.field_name = "files";
  part.filename = local_name;
  part.content_type = mime;
  part.size = checked.size;
  part.read = [hooks, file](char* buf, std::size_t max) { return read_piece(*hooks, *file, buf, max); };
  // Off the loop: a slow disk holds up this file alone, never the other transfers.
  part.read_on = runtime.blocking_executor();

  HttpRequest req;
  req.method = "POST";
  req.url = api_url(hooks->environment, "/desktop/loftbin/upload");
  req.headers.push_back({"authorization", "Bearer " + token});
  req.multipart = std::move(part);
  req.read_body = BodyRead::Always;
  HttpClient c = transfer_client(*hooks);
  HttpResult sent = co_await c.send(std::move(req));
  // The file failing under us is the file's fault, not the network's.
  if (file->read_error) co_return fail("Cannot read file: " + os_error_text(file->read_error));
  if (file->ended_early) co_return fail("Cannot read file: the file became shorter while it was sent");
  if (auto* e = std::get_if<HttpError>(&sent)) co_return fail("Network error: " + e->description);
  const auto& r = std::get<HttpResponse>(sent);
  if (r.status == 401 || r.status == 403) co_return fail(std::string(kNotAuthenticated));
  if (!is_success_status(r.status))
    co_return fail("Server error: HTTP " + std::to_string(r.status) + " (" +
                   upload_error_snippet(r.body, r.content_type, r.body_read) + ")");
  if (!r.body_read) co_return fail("Parse error: " + std::string(kDecodeError));
  auto reply = read_text_as<LoftbinUploadResponse>(r.body);
  if (!reply) co_return fail("Parse error: " + std::string(kDecodeError));

  FileOutcome out;
  out.ok = true;
  out.result.filename = local_name;
  if (reply->files && !reply->files->empty()) {
    const auto& e = reply->files->front();
    out.result.id = e.id.value_or("");
    out.result.filename = e.filename.value_or(local_name);
    out.result.file_size = e.file_size.bytes;
    out.result.file_size_formatted = e.file_size_formatted;
    out.result.mime_type = e.mime_type;
    out.file_id = e.id;
  }
  co_return out;
}

// The page knows a watched file by the UTF-8 text of its path; a name that is not UTF-8 is
// opened by the bytes the system gave, which the watcher kept.
std::string local_path_of(const std::string& path) {
  auto raw = reported_raw_path(path);
  if (!raw) return path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return path;  // a file truly named so comes first
  return *raw;
}

void emit_progress(AppHandle& app, const LoftbinUploadProgress& p) {
  app.emit(kUploadProgressEvent, to_json_text(p));  // an undelivered event never stops the upload
}

asio::awaitable<Outcome> upload_to_loftbin(CommandContext& ctx, std::vector<std::string> paths, bool follow_links) {
  auto token = copy_session_token(ctx.state);
  if (!token) co_return Outcome::error(std::string(kNotAuthenticated));
  LoftbinUploadResult result;
  const std::uint64_t total = paths.size();
  for (std::uint64_t index = 0; index < total; ++index) {
    const std::string& path = paths[index];
    const std::string local = local_path_of(path);
    LoftbinUploadProgress p{path, upload_local_name(local), "started", index, total, std::nullopt, std::nullopt};
    emit_progress(ctx.app, p);
    FileOutcome o = co_await upload_one(ctx.runtime, ctx.hooks, *token, local, p.filename, follow_links);
    if (o.ok) {
      result.uploaded.push_back(std::move(o.result));
      p.status = "completed";
      p.file_id = o.file_id;
    } else {
      result.failed.push_back({path, o.error});
      p.status = "failed";
      p.error = o.error;
    }
    emit_progress(ctx.app, p);
  }
  logger().info("LoftBin upload complete: {} uploaded, {} failed", result.uploaded.size(), result.failed.size());
  result.ok = result.failed.empty();
  co_return Outcome::value(result);
}

}  // namespace

std::string upload_local_name(std::string_view path) {
  // The last component that is a name: trailing "/" and "." components do not count.
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  auto slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "file";
  return path_text(last);
}

std::string upload_error_snippet(const std::string& body, const std::string& content_type, bool body_read) {
  if (!body_read) return {};
  return first_chars(decode_body_text(body, content_type), 200);
}

void register_upload_command(CommandTable& t) {
  t.add_async("upload_to_loftbin", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::vector<std::string> paths;
    // false for the real paths a consent showed: no symbolic link is followed on the way
    std::optional<bool> follow_links;
    if (!a.required("paths", paths) || !a.optional("followLinks", follow_links)) co_return a.failure();
    co_return co_await upload_to_loftbin(ctx, std::move(paths), follow_links.value_or(true));
  });
}

}  // namespace pt
