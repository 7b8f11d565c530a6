/*
 * Implements the cloud file store's desktop commands: listing files, deleting one, sharing or
 * unsharing one, disabling every share, and downloading a file to a folder of this user and then
 * opening it. register_loftbin_commands maps each command name to a handler that reads its
 * arguments and awaits one coroutine. Each coroutine sends one service request and turns the
 * reply, or its failure, into an Outcome. A download runs open_file, then download_and_open, which
 * streams the body into a Download shared with the HTTP body sink. Download makes its folders and
 * a temporary file on the first write, renames the file on finish, and on destruction removes what
 * a failed download made, under a process-wide mutex.
 */
#include "files/loftbin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include <unicode/uchar.h>

#include "core/env.hpp"
#include "core/os_error.hpp"
#include "core/percent.hpp"
#include "core/private_dirs.hpp"
#include "core/utf8.hpp"
#include "files/file_opener.hpp"
#include "files/folder_watcher.hpp"
#include "files/loftbin_records.hpp"
#include "files/path_util.hpp"
#include "workspace/frame.hpp"

namespace pt {
namespace {

// Letters and digits of every script, by the Unicode character database that ICU carries.
bool is_alphanumeric(std::uint32_t cp) {
  // ASCII is settled here: only the 26 lower-case letters, 26 upper-case letters and 10 digits
  // count, so every ASCII punctuation mark and space is replaced.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  // A non-ASCII character counts when ICU gives it the Alphabetic property or a decimal-digit,
  // letter-number or other-number category, so accented letters and other scripts' digits are kept
  // while symbols and punctuation are not.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Walks s one UTF-8 character at a time and copies each accepted character's bytes unchanged; a
// rejected character of any byte length becomes a single '_'. With keep accepting '.', "a/b é.txt"
// gives "a_b_é.txt".
template <class Keep>
std::string sanitize(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = next_utf8_char(s, i, cp);
    // U+FFFD is always replaced, whatever keep says about it.
    if (cp != 0xFFFD && (is_alphanumeric(cp) || keep(cp)))
      out.append(s.substr(i, len));
    else
      out += '_';
    // The loop only moves forward when next_utf8_char reports a length of at least one byte.
    i += len;
  }
  return out;
}

// An id that encode_path_id rejects ends the command with this error, before any request is sent.
Outcome refuse_id(const std::string& id) { return Outcome::error(refused_id_error(id)); }

// Only called after failed() has returned true, so the variant holds an Outcome; otherwise
// std::get would throw std::bad_variant_access.
template <class T>
Outcome fail_of(const Either<T>& e) {
  return std::get<Outcome>(e);
}

// ---- the list and the one-request commands ------------------------------------------------

asio::awaitable<Outcome> list_files(AppState& state, SharedHooks hooks, LoftbinListQuery query) {
  std::string path = "/desktop/loftbin/files";
  std::string q = loftbin_list_query(query);
  // The "?" is added only for a non-empty query, so a query with nothing set leaves the bare path.
  if (!q.empty()) path += "?" + q;
  ServiceRequest request{.method = "GET", .path = path, .read_body = kTypedBody};
  auto reply = co_await send_service_request(state, std::move(hooks), std::move(request));
  if (failed(reply)) co_return fail_of(reply);
  auto list = typed_reply<LoftbinListResponse>(std::get<HttpResponse>(reply));
  if (failed(list)) co_return fail_of(list);
  auto& r = std::get<LoftbinListResponse>(list);
  LoftbinListResult result;
  // A reply without files counts as an empty list, and a reply without total takes the list's
  // length: three entries and no total give total 3.
  result.files = r.files.value_or(std::vector<LoftbinFileEntry>{});
  result.total = r.total.value_or(static_cast<std::int64_t>(result.files.size()));
  co_return Outcome::value(result);
}

// The session token is copied before anything else; with no token the command fails as not
// authenticated and nothing is sent. The body is never read, so only the status decides: a success
// status gives a null Outcome, any other status goes through api_error.
asio::awaitable<Outcome> delete_file(AppState& state, SharedHooks hooks, std::string id) {
  auto token = copy_session_token(state);
  if (!token) co_return Outcome::error(std::string(kNotAuthenticated));
  auto enc = encode_path_id(id);
  if (!enc) co_return refuse_id(id);
  ServiceRequest request{.method = "DELETE", .path = "/desktop/loftbin/files/" + *enc, .read_body = BodyRead::Never};
  auto reply = co_await send_with_token(std::move(hooks), std::move(token), std::move(request));
  if (failed(reply)) co_return fail_of(reply);
  const auto& r = std::get<HttpResponse>(reply);
  if (!is_success_status(r.status)) co_return api_error(r.status);
  co_return Outcome::null();
}

// method selects the action on the same "/share" path: the commands pass "POST" to share and
// "DELETE" to unshare. Either way the reply must carry the file entry, which becomes the result.
asio::awaitable<Outcome> share_file(AppState& state, SharedHooks hooks, std::string id, std::string method) {
  auto token = copy_session_token(state);
  if (!token) co_return Outcome::error(std::string(kNotAuthenticated));
  auto enc = encode_path_id(id);
  if (!enc) co_return refuse_id(id);
  ServiceRequest request{
      .method = method, .path = "/desktop/loftbin/files/" + *enc + "/share", .read_body = kTypedBody};
  // Named before it is awaited: written in one line, g++ 12 warns of a mismatched delete in
  // asio's coroutine frame here (a false alarm, the one it also gives for desktop_auth.cpp).
  auto sending = send_with_token(std::move(hooks), std::move(token), std::move(request));
  auto reply = co_await std::move(sending);
  if (failed(reply)) co_return fail_of(reply);
  auto share = typed_reply<LoftbinShareResponse>(std::get<HttpResponse>(reply));
  if (failed(share)) co_return fail_of(share);
  auto& file = std::get<LoftbinShareResponse>(share).file;
  // A reply that parses but has no file entry is still a failure.
  if (!file) co_return Outcome::error("No file in response");
  co_return Outcome::value(*file);
}

// The result is the count of shares the service reports as disabled.
asio::awaitable<Outcome> unshare_all(AppState& state, SharedHooks hooks) {
  ServiceRequest request{.method = "POST", .path = "/desktop/loftbin/share/disable-all", .read_body = kTypedBody};
  auto reply = co_await send_service_request(state, std::move(hooks), std::move(request));
  if (failed(reply)) co_return fail_of(reply);
  auto r = typed_reply<LoftbinDisableAllResponse>(std::get<HttpResponse>(reply));
  if (failed(r)) co_return fail_of(r);
  co_return Outcome::value(std::get<LoftbinDisableAllResponse>(r).disabled);
}

// ---- the download ---------------------------------------------------------------------------

// Opens (creating it 0700 when missing) a folder of the download area that must be a real
// directory of this user.
int open_own_subfolder(int parent, const std::string& name, const std::string& shown, std::string& error,
                       bool& created) {
  // mkdirat runs first and EEXIST is accepted, so an existing folder is reused, and created
  // records whether this call made it. Any other mkdirat error ends here.
  created = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    error = "Temp dir error: " + os_error_text(errno);
    return -1;
  }
  // O_NOFOLLOW makes a symbolic link in this place fail to open, and O_DIRECTORY does the same for
  // a non-directory; both end in the "not a folder of the current user" error below.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // The owner is compared with the effective user id, so a folder made by another user is refused
  // even when it opens.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    if (fd >= 0) ::close(fd);
    error = "Temp dir error: " + shown + " is not a folder of the current user";
    return -1;
  }
  // An existing folder with any group or other permission bit set is reset to 0700.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
  return fd;
}

// Folders of the download area are made and removed under this lock, so that a failed download
// removing the folder it made never takes one that another download has just opened.
std::mutex g_download_folders;

// Holds one download's descriptors, its temporary file and the flags saying which folders it made,
// so that the destructor can undo exactly those. open_file and the body sink share it through a
// shared_ptr. The order of calls is write for each chunk, then finish once.
class Download {
 public:
  Download(Environment env, std::string id) : env_(std::move(env)), id_(std::move(id)) {}
  // The file is closed first. Under the lock, an unrenamed temporary file is unlinked and, for an
  // unfinished download, each folder this download made is removed. Both removals only take empty
  // directories, so a folder that holds other files stays.
  ~Download() {
    if (file_ >= 0) ::close(file_);
    std::lock_guard lock(g_download_folders);
    if (!temp_name_.empty()) ::unlinkat(dir_, temp_name_.c_str(), 0);
    // A download that failed leaves no folder it made behind; one that holds a file stays.
    if (!finished_) {
      if (created_dir_ && plum_ >= 0) ::unlinkat(plum_, id_.c_str(), AT_REMOVEDIR);
      if (created_plum_) ::rmdir(base_.c_str());
    }
    // dir_ is the same descriptor as plum_ when the id is empty, so it is closed only when
    // distinct; otherwise plum_ would be closed twice.
    if (dir_ >= 0 && dir_ != plum_) ::close(dir_);
    if (plum_ >= 0) ::close(plum_);
  }

  // The folder and a private temporary file in it, made when the first byte arrives.
  bool prepare() {
    // Repeated calls reuse the open file, and once an error is stored every later call fails
    // without retrying, so error_ keeps the first cause.
    if (file_ >= 0) return true;
    if (!error_.empty()) return false;
    std::lock_guard lock(g_download_folders);
    std::string why;
    auto folder = open_download_folder(env_, why);
    if (!folder) return fail("Temp dir error: " + why);
    plum_ = folder->fd;
    base_ = folder->path;
    created_plum_ = folder->created;
    // An empty sanitized id puts the file straight into the download folder, with dir_ aliasing
    // plum_.
    if (id_.empty()) {
      dir_ = plum_;
    } else {
      dir_ = open_own_subfolder(plum_, id_, join(base_, id_), error_, created_dir_);
      if (dir_ < 0) return false;
    }
    std::random_device rd;
    // Up to 16 random names are tried. O_EXCL makes creation fail on any existing name, so no
    // existing file or link is ever opened. Only EEXIST leads to another try; any other error
    // stops the loop.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = ".pt-download-" + std::to_string(rd()) + std::to_string(rd());
      int fd = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        file_ = fd;
        temp_name_ = name;
        return true;
      }
      if (errno != EEXIST) break;
    }
    // errno here is the one left by the last openat.
    return fail("Write error: " + os_error_text(errno));
  }

  // Called for each body chunk. The inner loop repeats because ::write may take fewer bytes than
  // asked, and EINTR is retried; a failure is stored and false returned.
  bool write(const char* data, std::size_t len) {
    if (!prepare()) return false;
    while (len > 0) {
      ssize_t n = ::write(file_, data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("Write error: " + os_error_text(errno));
      }
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Puts the finished file under its name, shortened to what the folder's file system takes,
  // replacing an earlier download of it.
  bool finish(const std::string& name) {
    if (!prepare()) return false;
    if (::close(file_) != 0) {
      file_ = -1;
      return fail("Write error: " + os_error_text(errno));
    }
    file_ = -1;
    // These name the folder itself or its parent: a directory, which a file cannot replace.
    if (name.empty() || name == "." || name == "..") return fail("Write error: " + os_error_text(EISDIR));
    // fpathconf returns -1 when the limit is unknown, and 0 is not usable either; both fall back
    // to kDefaultNameMax, 255.
    long name_max = ::fpathconf(dir_, _PC_NAME_MAX);
    name_ = fit_file_name(name, name_max > 0 ? static_cast<std::size_t>(name_max) : kDefaultNameMax);
    // renameat replaces an existing file of that name in the same folder; it fails when that name
    // is a directory.
    if (::renameat(dir_, temp_name_.c_str(), dir_, name_.c_str()) != 0)
      return fail("Write error: " + os_error_text(errno));
    // With temp_name_ empty and finished_ set, the destructor neither unlinks the saved file nor
    // removes its folders.
    temp_name_.clear();
    finished_ = true;
    return true;
  }

  const std::string& error() const { return error_; }
  // The folder of this user's downloads that the file went to.
  const std::string& base() const { return base_; }
  // The name the file was saved under.
  const std::string& name() const { return name_; }

 private:
  // Only the first error is kept; later ones are dropped, and false is returned either way.
  bool fail(std::string e) {
    if (error_.empty()) error_ = std::move(e);
    return false;
  }

  Environment env_;
  std::string id_;
  std::string base_;
  // plum_ is the download folder's descriptor; dir_ is the id's subfolder, or plum_ itself when
  // the id is empty.
  int plum_ = -1, dir_ = -1;
  bool created_plum_ = false, created_dir_ = false, finished_ = false;
  int file_ = -1;
  // Non-empty exactly while the temporary file exists under dir_ and has not been renamed.
  std::string temp_name_;
  std::string name_;
  std::string error_;
};

asio::awaitable<Outcome> download_and_open(AppState& state, Runtime& runtime, SharedHooks hooks, std::string id,
                                           std::string filename, std::shared_ptr<Download> download);

// The download is let go on the blocking pool, before the answer: its end closes and removes files.
asio::awaitable<Outcome> open_file(AppState& state, Runtime& runtime, SharedHooks hooks, std::string id,
                                   std::string filename) {
  // Shared with the body sink, which the transfer owns and may keep past this frame.
  auto download = std::make_shared<Download>(hooks->environment, sanitize_file_id(id));
  // download_and_open gets its own reference; this frame's reference is kept until after it
  // returns.
  Outcome out =
      co_await download_and_open(state, runtime, std::move(hooks), std::move(id), std::move(filename), download);
  // The lambda takes this frame's reference and drops it on the blocking pool. If that is the last
  // reference, the destructor's close, unlink and rmdir calls run there and not on the event loop.
  auto release = [d = std::move(download)]() mutable {
    d.reset();
    return true;
  };
  co_await runtime.blocking(std::move(release));
  co_return out;
}

asio::awaitable<Outcome> download_and_open(AppState& state, Runtime& runtime, SharedHooks hooks, std::string id,
                                           std::string filename, std::shared_ptr<Download> download) {
  auto token = copy_session_token(state);
  if (!token) co_return Outcome::error(std::string(kNotAuthenticated));
  auto enc = encode_path_id(id);
  if (!enc) co_return refuse_id(id);
  // sanitize_file_id is applied as in open_file, so the opened path names the same subfolder the
  // Download created.
  const std::string safe_id = sanitize_file_id(id);
  const std::string safe_name = sanitize_file_name(filename);

  HttpRequest req;
  req.method = "GET";
  req.url = api_url(hooks->environment, "/desktop/loftbin/files/" + *enc + "/download");
  req.transfer = transfer_limits(hooks->environment);
  req.read_body = BodyRead::OnSuccess;
  // The sink captures the shared_ptr, which keeps the Download alive for as long as the transfer
  // holds the sink. The sink's result is the write's success.
  req.body_sink = [download, hooks](const char* data, std::size_t len) {
    // The optional hook runs once for each chunk, before it is written.
    if (hooks->download_write_hook) hooks->download_write_hook();
    return download->write(data, len);
  };
  // The body goes to disk piece by piece on the blocking pool as it arrives, never on the loop.
  req.sink_on = runtime.blocking_executor();
  HttpResult result = co_await client(token, *hooks).send(std::move(req));
  if (auto* e = std::get_if<HttpError>(&result)) co_return network_error(*e);
  const auto& r = std::get<HttpResponse>(result);
  // A failed status is reported before any write error.
  if (!is_success_status(r.status)) co_return Outcome::error("Download failed: HTTP " + std::to_string(r.status));
  // A write error from the sink takes precedence over the read state of the body.
  if (!download->error().empty()) co_return Outcome::error(download->error());
  // An unread body reports body_error, or kDecodeError when that is empty.
  if (!r.body_read)
    co_return Outcome::error("Read error: " + (r.body_error.empty() ? std::string(kDecodeError) : r.body_error));
  // finish runs on the blocking pool because closing, fpathconf and renaming are blocking file
  // system calls.
  auto finishing = [download, safe_name] { return download->finish(safe_name); };
  if (!co_await runtime.blocking(std::move(finishing))) co_return Outcome::error(download->error());

  // The opened path is base, then the sanitized id, then the name the file was actually saved
  // under after shortening.
  std::string path = join(join(download->base(), safe_id), download->name());
  std::string why;
  if (!file_opener(*hooks, runtime)->open(path, why)) co_return Outcome::error("Failed to open file: " + why);
  co_return Outcome::value(path_text(path));
}

}  // namespace

// Keeps '-', '.' and '_', so "../x y.pdf" becomes ".._x_y.pdf"; a bare "." or ".." passes
// unchanged and is refused later by Download::finish.
std::string sanitize_file_name(std::string_view name) {
  return sanitize(name, [](std::uint32_t c) { return c == '-' || c == '.' || c == '_'; });
}

// Only '-' is kept, so "ab.c/d" becomes "ab_c_d".
std::string sanitize_file_id(std::string_view id) {
  return sanitize(id, [](std::uint32_t c) { return c == '-'; });
}

// With max_bytes 10, "abcdefghijkl.txt" (16 bytes) keeps ".txt", leaves 6 bytes of room for the
// stem, and gives "abcdef.txt".
std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  // The extension stays when it leaves room for the name; a longer one is cut with the rest.
  constexpr std::size_t kLongestKeptExtension = 32;
  std::string_view ext;
  // dot > 0 means a leading dot, as in ".bashrc", is never taken as an extension.
  auto dot = name.rfind('.');
  // The extension is kept only when at least 4 bytes of the limit remain for the stem.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension &&
      name.size() - dot + 4 <= max_bytes)
    ext = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // room cannot underflow: a kept extension leaves at least 4 bytes, and with no extension room
  // equals max_bytes.
  const std::size_t room = max_bytes - ext.size();
  // Whole characters only, so that the name stays valid UTF-8.
  std::size_t end = 0;
  for (std::size_t i = 0; i < stem.size();) {
    std::uint32_t cp = 0;
    std::size_t len = next_utf8_char(stem, i, cp);
    // A character that would cross room is dropped whole: with room 6, "abcde" followed by the
    // 2-byte "é" stops at "abcde".
    if (i + len > room) break;
    i += len;
    end = i;
  }
  return std::string(stem.substr(0, end)) + std::string(ext);
}

// Pairs come in a fixed order: q, type, dateFrom, dateTo, limit, offset. Text values are
// percent-encoded, and unset or empty ones are left out. limit is added whenever it is set, even
// as 0, while an offset of 0 is left out.
std::string loftbin_list_query(const LoftbinListQuery& query) {
  std::string out;
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  };
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v && !v->empty()) add(key, percent_encode(*v));
  };
  text("q", query.q);
  text("type", query.file_type);
  text("dateFrom", query.date_from);
  text("dateTo", query.date_to);
  if (query.limit) add("limit", std::to_string(*query.limit));
  if (query.offset && *query.offset != 0) add("offset", std::to_string(*query.offset));
  return out;
}

// Each add_async call binds a command name to a coroutine handler that receives the command
// context and its arguments.
void register_loftbin_commands(CommandTable& t) {
  t.add_async("list_loftbin_files", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    LoftbinListQuery q;
    a.optional("q", q.q);
    a.optional("fileType", q.file_type);
    a.optional("dateFrom", q.date_from);
    a.optional("dateTo", q.date_to);
    a.optional("limit", q.limit);
    a.optional("offset", q.offset);
    // Any argument that was present but could not be read ends the command with a.failure().
    if (!a.ok()) co_return a.failure();
    co_return co_await list_files(ctx.state, ctx.hooks, std::move(q));
  });
  t.add_async("delete_loftbin_file", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::string id;
    if (!a.required("id", id)) co_return a.failure();
    co_return co_await delete_file(ctx.state, ctx.hooks, std::move(id));
  });
  t.add_async("share_loftbin_file", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::string id;
    if (!a.required("id", id)) co_return a.failure();
    co_return co_await share_file(ctx.state, ctx.hooks, std::move(id), "POST");
  });
  t.add_async("unshare_loftbin_file", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::string id;
    if (!a.required("id", id)) co_return a.failure();
    co_return co_await share_file(ctx.state, ctx.hooks, std::move(id), "DELETE");
  });
  t.add_async("unshare_all_loftbin_files",
              [](CommandContext& ctx, Args&) { return unshare_all(ctx.state, ctx.hooks); });
  t.add_async("open_loftbin_file", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::string id, filename;
    // Both required arguments are read before a.ok() decides, rather than stopping after the first
    // one.
    a.required("id", id);
    a.required("filename", filename);
    if (!a.ok()) co_return a.failure();
    co_return co_await open_file(ctx.state, ctx.runtime, ctx.hooks, std::move(id), std::move(filename));
  });
}

}  // namespace pt
