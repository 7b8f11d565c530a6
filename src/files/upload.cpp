#include "files/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/charset.hpp"
#include "core/local_paths.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/path_bytes.hpp"
#include "core/service.hpp"
#include "core/utf8.hpp"
#include "files/folder_watcher.hpp"
#include "files/loftbin_records.hpp"
#include "files/mime_types.hpp"
#include "files/path_util.hpp"
#include "workspace/frame.hpp"

namespace pt {
namespace {

// The first `n` Unicode scalars of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) { return s.substr(0, utf8_prefix_length(s, n)); }

// Every file of every upload passes here: at most kUploadsInFlight are checked, opened and sent
// at once, the others wait in the order they came. One per event loop, used on it alone.
class UploadGate : public asio::execution_context::service {
 public:
  using key_type = UploadGate;
  static asio::execution_context::id id;
  explicit UploadGate(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Holds a place until it goes.
  class Place {
   public:
    explicit Place(UploadGate* gate) : gate_(gate) {}
    Place(Place&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_) gate_->leave();
    }

   private:
    UploadGate* gate_;
  };

  asio::awaitable<Place> enter() {
    if (in_flight_ < kUploadsInFlight && waiting_.empty()) {
      ++in_flight_;
      co_return Place(this);
    }
    auto executor = co_await asio::this_coro::executor;
    auto turn = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    waiting_.push_back(turn);
    std::error_code ec;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Place(this);  // the place of the one that left
  }

 private:
  void leave() {
    // The place goes to the first still waiting; one destroyed meanwhile (a shutdown) waits no more.
    while (!waiting_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next->cancel() > 0) return;
    }
    --in_flight_;
  }
  void shutdown() override { waiting_.clear(); }

  std::size_t in_flight_ = 0;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_;
};

asio::execution_context::id UploadGate::id;  // NOLINT(cert-err58-cpp): asio's service key, made of nothing

// The gate of the loop the calling coroutine runs on.
asio::awaitable<UploadGate::Place> enter_upload_gate() {
  auto executor = co_await asio::this_coro::executor;
  auto& gate = asio::use_service<UploadGate>(asio::query(executor, asio::execution::context));
  co_return co_await gate.enter();
}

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

// How the path of a file is followed: as the system does (links too), only by its real path
// as shown (no link anywhere on the way), or, for a file in a watched folder, from that folder
// down with no link below it.
enum class LinkRule { Follow, RealPath, WithinFolder };

// In a watched folder, which others may write to, a link could name any file of the user.
constexpr const char* kLinkInFolder = "Not sent: a symbolic link in a watched folder is not followed";

// Opens `path` below `folder` (which is followed as the user named it) with no symbolic link,
// "." or ".." on the way below it; -1 with errno on failure (ELOOP or ENOTDIR for a link).
int open_within_folder(const std::string& folder, const std::string& path, int flags) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::size_t i = below_root_start(folder);
  for (;;) {
    auto slash = path.find('/', i);
    const std::string name = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (name.empty() || name == "." || name == "..") {
      ::close(dir);
      errno = EINVAL;
      return -1;
    }
    const bool last = slash == std::string::npos;
    int next = ::openat(dir, name.c_str(), last ? flags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0 || last) {
      errno = err;
      return next;
    }
    dir = next;
    i = slash + 1;
  }
}

struct CheckedFile {
  std::string error;  // empty when the file is open and may be sent
  std::shared_ptr<OpenedFile> file;
  std::uint64_t size = 0;
  std::string mime;
};

CheckedFile refused(std::string e) { return {std::move(e), nullptr, 0, {}}; }

// The watched folder a path lies in (the innermost), if any.
std::optional<std::string> watched_folder_of(const std::vector<WatchedFolder>& folders, const std::string& path) {
  std::optional<std::string> best;
  for (const auto& f : folders) {
    std::string key = folder_key(f.path);
    if (is_below(path, key) && (!best || key.size() > best->size())) best = std::move(key);
  }
  return best;
}

// A path the page sent as text stands for the bytes the watcher, the command line or a drop
// gave, when those were not UTF-8; a file truly named by the text comes first.
std::string local_path_of(const std::string& path) {
  auto raw = path_bytes_of(path);
  if (!raw) return path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return path;
  return *raw;
}

// The checks and the open, which may wait on a slow disk: run on the blocking pool.
CheckedFile check_and_open(const TestHooks& hooks, const std::string& given, const std::string& local_name,
                           bool follow_links, const std::vector<WatchedFolder>& watched) {
  const std::string path = local_path_of(given);
  run_hook(hooks, UploadStep::Check, path);
  std::optional<std::string> folder;
  if (follow_links) folder = watched_folder_of(watched, path);
  const LinkRule rule = !follow_links ? LinkRule::RealPath : folder ? LinkRule::WithinFolder : LinkRule::Follow;
  if (rule == LinkRule::RealPath && !is_real_path(path))
    return refused("Refused: not an absolute path without . or ..");
  auto metadata = [&](struct stat& st) {
    return rule == LinkRule::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  };
  struct stat st {};
  if (metadata(st) != 0) return refused("Cannot read file: " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return refused(rule == LinkRule::RealPath ? kLinkPutIn : kLinkInFolder);
  if (!S_ISREG(st.st_mode)) return refused("Not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxUploadBytes)
    return refused("File too large (" + std::to_string(st.st_size) + " bytes, max 500 MB)");
  std::string mime = mime_type_for_name(local_name);
  struct stat again {};
  if (metadata(again) != 0) return refused("Failed to read file metadata: " + os_error_text(errno));
  // Non-blocking, so that a pipe put in the file's place cannot hold the open.
  constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = rule == LinkRule::Follow     ? ::open(path.c_str(), kOpenFlags)
           : rule == LinkRule::RealPath ? open_without_links(path, kOpenFlags)
                                        : open_within_folder(*folder, path, kOpenFlags);
  auto file = std::make_shared<OpenedFile>(fd);
  if (file->fd < 0) {
    const int err = errno;
    if (rule == LinkRule::RealPath) return refused(refused_or(path, err));
    if (rule == LinkRule::WithinFolder && (err == ELOOP || err == ENOTDIR)) return refused(kLinkInFolder);
    return refused("Failed to open file: " + os_error_text(err));
  }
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
                                        std::string local_name, bool follow_links, std::vector<WatchedFolder> watched) {
  auto checks = [hooks, path, local_name, follow_links, watched = std::move(watched)] {
    return check_and_open(*hooks, path, local_name, follow_links, watched);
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

void emit_progress(AppHandle& app, const LoftbinUploadProgress& p) {
  app.emit(kUploadProgressEvent, to_json_text(p));  // an undelivered event never stops the upload
}

// `failures_only`: the caller sums the files up from the answer (a burst of many small ones),
// and is told only of the files that fail as they do, not flooded with two events a file.
asio::awaitable<Outcome> upload_to_loftbin(CommandContext& ctx, std::vector<std::string> paths, bool follow_links,
                                           bool failures_only) {
  auto token = copy_session_token(ctx.state);
  if (!token) co_return Outcome::error(std::string(kNotAuthenticated));
  LoftbinUploadResult result;
  const std::uint64_t total = paths.size();
  for (std::uint64_t index = 0; index < total; ++index) {
    const std::string& path = paths[index];
    // Its turn among every upload's files; started once it has it.
    UploadGate::Place place = co_await enter_upload_gate();
    // The name is that of the text: whatever bytes it stands for, the name shown and sent is UTF-8.
    LoftbinUploadProgress p{path, upload_local_name(path), "started", index, total, std::nullopt, std::nullopt};
    if (!failures_only) emit_progress(ctx.app, p);
    FileOutcome o = co_await upload_one(ctx.runtime, ctx.hooks, *token, path, p.filename, follow_links,
                                        ctx.state.watched_folders.get());
    if (o.ok) {
      result.uploaded.push_back(std::move(o.result));
      p.status = "completed";
      p.file_id = o.file_id;
    } else {
      result.failed.push_back({path, o.error});
      p.status = "failed";
      p.error = o.error;
    }
    if (!failures_only || !o.ok) emit_progress(ctx.app, p);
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
    // "failures": only the files that fail are told as they go; "each" (the default): every file
    std::optional<std::string> progress;
    if (!a.required("paths", paths) || !a.optional("followLinks", follow_links) || !a.optional("progress", progress))
      co_return a.failure();
    co_return co_await upload_to_loftbin(ctx, std::move(paths), follow_links.value_or(true), progress == "failures");
  });
}

}  // namespace pt
