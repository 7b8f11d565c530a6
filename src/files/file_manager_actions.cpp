// The quick action on Linux: a "Send to LoftBin" entry for selected files in the context menus
// of the common file managers, each running this executable with "--loftbin-upload" and the
// selected paths. Every file written carries a marker line, so that only our own are ever
// replaced or removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "files/finder_action.hpp"

namespace fs = std::filesystem;

namespace pt {
namespace {

constexpr const char* kMarker = "# plumtrax-desktop quick action: Send to LoftBin";

// A path quoted for a POSIX shell, and for the argument splitting of GLib that Nemo uses:
// single quotes, each ' inside written as '\''.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A value as a key file's Exec key holds it: its own escaping of \ and the field codes' of %.
std::string exec_key_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

// A program path as the Exec key of a desktop entry holds it: inside double quotes, with ",
// `, $ and \ escaped, then the key file's escaping.
std::string desktop_exec_quoted(const std::string& s) {
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return exec_key_escaped(quoted);
}

// The same for Nemo's Exec key: shell quoting, then the key file's escaping.
std::string nemo_exec_quoted(const std::string& s) { return exec_key_escaped(shell_quoted(s)); }

std::string nautilus_script(const std::string& program) {
  std::ostringstream o;
  o << "#!/bin/sh\n"
    << kMarker << "\n"
    << "# Installed by Plumtrax Desktop, which also removes it. Hands the selected files to the\n"
    << "# application; a running instance receives them from this launch.\n"
    << "# The file manager starts this in the folder it shows, with the selected names as\n"
    << "# arguments, but those have been through GLib, which expands the % codes in them: the\n"
    << "# selected files' URIs (one a line) give each name's bytes exactly, and are read first.\n"
    << "# Without them or arguments, its list of selected paths (one a line) is read.\n"
    << "uri_path() {\n"
    << "  rest=${1#file://}\n"
    << "  while :; do\n"
    << "    case $rest in\n"
    << "      *%*) ;;\n"
    << "      *) printf '%s' \"$rest\"; return ;;\n"
    << "    esac\n"
    << "    printf '%s' \"${rest%%\\%*}\"\n"
    << "    rest=${rest#*%}\n"
    << "    hex=${rest%\"${rest#??}\"}\n"
    << "    case $hex in\n"
    << "      [0-9A-Fa-f][0-9A-Fa-f])\n"
    << "        d=$((0x$hex))\n"
    << "        printf \"\\\\$((d / 64))$((d / 8 % 8))$((d % 8))\"\n"
    << "        rest=${rest#??} ;;\n"
    << "      *) printf '%%' ;;\n"
    << "    esac\n"
    << "  done\n"
    << "}\n"
    << "if [ -n \"${NAUTILUS_SCRIPT_SELECTED_URIS:-}\" ]; then\n"
    << "  uris=$NAUTILUS_SCRIPT_SELECTED_URIS\n"
    << "  set --\n"
    << "  saved_ifs=$IFS\n"
    << "  IFS='\n'\n"
    << "  set -f\n"
    << "  for uri in $uris; do\n"
    << "    # Only local files; a NUL byte names none.\n"
    << "    case $uri in\n"
    << "      *%00*) continue ;;\n"
    << "      file:///*) ;;\n"
    << "      *) continue ;;\n"
    << "    esac\n"
    << "    f=$(uri_path \"$uri\"; printf x)\n"
    << "    set -- \"$@\" \"${f%x}\"\n"
    << "  done\n"
    << "  set +f\n"
    << "  IFS=$saved_ifs\n"
    << "elif [ \"$#\" -eq 0 ] && [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"
    << "  saved_ifs=$IFS\n"
    << "  IFS='\n'\n"
    << "  set -f\n"
    << "  set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
    << "  set +f\n"
    << "  IFS=$saved_ifs\n"
    << "fi\n"
    << "# Relative names become absolute, so none can read as an option or a link.\n"
    << "n=$#\n"
    << "while [ \"$n\" -gt 0 ]; do\n"
    << "  f=$1\n"
    << "  shift\n"
    << "  case $f in\n"
    << "    /*) ;;\n"
    << "    *) f=$PWD/$f ;;\n"
    << "  esac\n"
    << "  set -- \"$@\" \"$f\"\n"
    << "  n=$((n - 1))\n"
    << "done\n"
    << "[ \"$#\" -gt 0 ] || exit 0\n"
    << "exec " << shell_quoted(program) << " --loftbin-upload \"$@\"\n";
  return o.str();
}

std::string dolphin_service_menu(const std::string& program) {
  std::ostringstream o;
  o << kMarker << "\n"
    << "# Installed by Plumtrax Desktop, which also removes it.\n"
    << "[Desktop Entry]\n"
    << "Type=Service\n"
    << "MimeType=all/allfiles;\n"
    << "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
    << "Actions=sendToLoftBin;\n"
    << "\n"
    << "[Desktop Action sendToLoftBin]\n"
    << "Name=Send to LoftBin\n"
    << "Icon=document-send\n"
    << "Exec=" << desktop_exec_quoted(program) << " --loftbin-upload %F\n";
  return o.str();
}

std::string nemo_action(const std::string& program) {
  std::ostringstream o;
  o << kMarker << "\n"
    << "# Installed by Plumtrax Desktop, which also removes it.\n"
    << "[Nemo Action]\n"
    << "Name=Send to LoftBin\n"
    << "Comment=Send the selected files to LoftBin\n"
    << "Exec=" << nemo_exec_quoted(program) << " --loftbin-upload %F\n"
    << "Icon-Name=document-send\n"
    << "Selection=notnone\n"
    << "Extensions=nodirs;\n";
  return o.str();
}

struct Entry {
  fs::path path;
  std::string content;
  mode_t mode;
};

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, as the file managers read it.
std::string data_home(const Environment& environment, const std::string& home) {
  auto xdg = environment.get("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
  return (fs::path(home) / ".local/share").string();
}

std::vector<Entry> entries(const Environment& environment, const std::string& home, const std::string& program) {
  const fs::path data = data_home(environment, home);
  // Nautilus shows scripts by their file name; KDE reads only executable service menus.
  return {
      {data / "nautilus/scripts/Send to LoftBin", nautilus_script(program), 0755},
      {data / "kio/servicemenus/plumtrax-send-to-loftbin.desktop", dolphin_service_menu(program), 0755},
      {data / "nemo/actions/plumtrax-send-to-loftbin.nemo_action", nemo_action(program), 0644},
  };
}

enum class Found { Missing, Ours, Theirs };

// Whether a file is there and carries our marker among its first lines.
Found look_at(const fs::path& p, std::string* content = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Found::Missing;
  if (!S_ISREG(st.st_mode)) return Found::Theirs;
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream lines(text);
  std::string line;
  for (int i = 0; i < 2 && std::getline(lines, line); ++i) {
    if (line == kMarker) {
      if (content) *content = std::move(text);
      return Found::Ours;
    }
  }
  return Found::Theirs;
}

// Writes a whole file in place of `p` (a temporary file renamed over it), never half of one.
bool write_whole(const fs::path& p, const std::string& content, mode_t mode, std::string& error) {
  std::random_device rd;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = p.parent_path() / ("." + p.filename().string() + "." + std::to_string(rd()));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = os_error_text(errno);
    return false;
  }
  const char* data = content.data();
  std::size_t left = content.size();
  int err = 0;
  while (left > 0 && !err) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else {
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (!err && ::fchmod(fd, mode) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), p.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    error = os_error_text(err);
    return false;
  }
  return true;
}

// The executable the entries run, when it can be written into all of them.
std::optional<std::string> program_path(const Environment& environment, std::string& error) {
  auto program = environment.executable();
  if (!program) {
    error = "Cannot determine the application's path";
    return std::nullopt;
  }
  for (unsigned char c : *program) {
    if (c < 0x20 || c == 0x7F) {
      error = "Cannot install Quick Action: the application's path holds a control character";
      return std::nullopt;
    }
  }
  return program;
}

}  // namespace

Outcome install_file_manager_actions(const Environment& environment) {
  auto home = home_dir(environment);
  if (!home) return Outcome::error(kNoHome);
  std::string error;
  auto program = program_path(environment, error);
  if (!program) return Outcome::error(error);
  const auto list = entries(environment, *home, *program);
  // A file of the user's own under one of our names is never replaced.
  for (const auto& e : list) {
    if (look_at(e.path) == Found::Theirs)
      return Outcome::error("Cannot install Quick Action: " + e.path.string() + " is not one of its files");
  }
  for (const auto& e : list) {
    std::error_code ec;
    fs::create_directories(e.path.parent_path(), ec);
    if (ec)
      return Outcome::error("Cannot create folder " + e.path.parent_path().string() + ": " + os_error_text(ec.value()));
    if (!write_whole(e.path, e.content, e.mode, error))
      return Outcome::error("Failed to install Quick Action: " + e.path.string() + ": " + error);
  }
  std::string where;
  for (const auto& e : list) where += (where.empty() ? "" : ", ") + debug_quoted(e.path.string());
  logger().info("Quick Action installed for the file managers: {}", where);
  return Outcome::value(std::string("Quick Action installed successfully"));
}

Outcome uninstall_file_manager_actions(const Environment& environment) {
  auto home = home_dir(environment);
  if (!home) return Outcome::error(kNoHome);
  // The program does not matter here: what carries the marker is ours, whatever it runs.
  bool removed = false;
  for (const auto& e : entries(environment, *home, "")) {
    if (look_at(e.path) != Found::Ours) continue;
    if (::unlink(e.path.c_str()) != 0)
      return Outcome::error("Failed to remove Quick Action: " + e.path.string() + ": " + os_error_text(errno));
    removed = true;
  }
  if (!removed) return Outcome::error("Quick Action was not installed");
  logger().info("Quick Action uninstalled from the file managers");
  return Outcome::value(std::string("Quick Action uninstalled"));
}

Outcome file_manager_actions_installed(const Environment& environment) {
  auto home = home_dir(environment);
  if (!home) return Outcome::error(kNoHome);
  std::string error;
  auto program = program_path(environment, error);
  if (!program) return Outcome::value(false);
  // Installed means each entry is there as this build writes it and runs this executable; one
  // left by an older build, or by a copy of the application elsewhere, is installed afresh.
  for (const auto& e : entries(environment, *home, *program)) {
    std::string content;
    if (look_at(e.path, &content) != Found::Ours || content != e.content) return Outcome::value(false);
  }
  return Outcome::value(true);
}

}  // namespace pt
