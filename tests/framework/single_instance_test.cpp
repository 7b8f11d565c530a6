// The launch message and the single-instance rendezvous, without a display: the running
// instance is this test's event loop, later launches run on threads (or are raw sockets where
// the test needs to control the bytes and their timing). The rendezvous folder comes from an
// environment of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "framework/launch_message.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

using namespace std::chrono_literals;
using State = LaunchMessageReader::State;
using Result = SingleInstance::Result;

// The address of a local socket at `path`, which must fit in one.
sockaddr_un local_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::length_error("too long a path for a local socket: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// ---- the message ----

TEST(LaunchMessage, RoundTripsWhateverPiecesItArrivesIn) {
  const LaunchMessage cases[] = {
      {{"app"}, "/", ""},
      {{"app", "plumtrax://auth/callback?code=1", "--loftbin-upload", "r\xC3\xA9l", "", "a\nb\"c\\"},
       "/work dir",
       "id_TIME42"},
      {{}, "", ""},
      // names that are not UTF-8 keep their bytes
      {{"app", "--loftbin-upload", "/home/u/scan\xFF\xFE.pdf", "rel\x80"}, "/home/u/D\xE9p\xF4t", ""},
  };
  for (const auto& m : cases) {
    const std::string wire = encode_launch_message(m);
    LaunchMessageReader whole;
    ASSERT_EQ(whole.feed(wire), State::Complete) << wire;
    EXPECT_EQ(whole.message(), m);
    LaunchMessageReader bytewise;
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) ASSERT_EQ(bytewise.feed(wire.substr(i, 1)), State::Incomplete);
    ASSERT_EQ(bytewise.feed(wire.substr(wire.size() - 1)), State::Complete);
    EXPECT_EQ(bytewise.message(), m);
  }
}

TEST(LaunchMessage, OlderAndNewerSendersStillRead) {
  // What earlier builds send: no startup id.
  const std::string old_body = R"({"args":["app","x"],"cwd":"/w"})";
  LaunchMessageReader old_reader;
  ASSERT_EQ(old_reader.feed(std::to_string(old_body.size()) + "\n" + old_body), State::Complete);
  EXPECT_EQ(old_reader.message(), (LaunchMessage{{"app", "x"}, "/w", ""}));
  // A later build may add keys: they are passed over.
  const std::string new_body = R"({"args":["app"],"cwd":"/w","startup_id":"s","later_key":{"n":1}})";
  LaunchMessageReader reader;
  ASSERT_EQ(reader.feed(std::to_string(new_body.size()) + "\n" + new_body), State::Complete);
  EXPECT_EQ(reader.message(), (LaunchMessage{{"app"}, "/w", "s"}));
  // And the startup id is left out when there is none, so the body is what earlier builds wrote.
  EXPECT_EQ(encode_launch_message({{"app", "x"}, "/w", ""}), std::to_string(old_body.size()) + "\n" + old_body);
}

TEST(LaunchMessage, ArgumentListsAsLongAsTheKernelAllows) {
  // 6 MiB of argument strings, every byte one that JSON escapes at its longest.
  LaunchMessage m{{"app"}, "/", ""};
  for (int i = 0; i < 48; ++i) m.args.emplace_back(128 * 1024, '\x01');
  const std::string wire = encode_launch_message(m);
  EXPECT_GT(wire.size(), 36u << 20);
  LaunchMessageReader reader;
  ASSERT_EQ(reader.feed(wire), State::Complete);
  EXPECT_EQ(reader.message().args.size(), 49u);
}

TEST(LaunchMessage, RefusesWhatNoLaunchSends) {
  const std::string ok = R"({"args":["app"],"cwd":"/"})";
  auto framed = [](const std::string& body) { return std::to_string(body.size()) + "\n" + body; };
  const std::string cases[] = {
      std::string(21, '1'),                   // no length line in sight
      "\n" + ok,                              // an empty length
      "+26\n" + ok,                           // not plain digits
      "26x\n" + ok,                           //
      "99999999999999999999\n",               // more than any launch carries
      framed(ok) + "x",                       // bytes after the body
      framed("[1,2]"),                        // not an object
      framed(R"({"cwd":"/"})"),               // no arguments
      framed(R"({"args":"app","cwd":"/"})"),  //
      framed(R"({"args":["app",1],"cwd":"/"})"),
      framed(R"({"args":["app"]})"),                // no working directory
      framed("{\"args\":[\"app\"],\"cwd\":\"/\""),  // cut short
  };
  for (const auto& wire : cases) {
    LaunchMessageReader reader;
    EXPECT_EQ(reader.feed(wire), State::Refused) << wire;
    EXPECT_FALSE(reader.error().empty());
  }
  LaunchMessageReader small(10);
  EXPECT_EQ(small.feed("11\n"), State::Refused);
}

TEST(LaunchMessage, TimeOfAStartupNotificationId) {
  const std::pair<const char*, unsigned long> cases[] = {
      {"launcher-1234-host-plumtrax-desktop-0_TIME87654321", 87654321},
      {"a_TIME1_TIME2", 2},
      {"a_TIME12x", 12},
      {"no time here", 0},
      {"a_TIME", 0},
      {"a_TIME-5", 0},
      {"a_TIME4294967296", 0},  // not an X time
      {"", 0},
  };
  for (const auto& [id, time] : cases) EXPECT_EQ(startup_id_time(id), time) << id;
}

// ---- the rendezvous ----

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket's path, below the home's cache folder too, must fit a local address.
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() / ("pt-si-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "home");
    ::chmod(dir_.c_str(), 0700);
    vars_ = {{"XDG_RUNTIME_DIR", dir_.string()}, {"HOME", (dir_ / "home").string()}};
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string socket_path() const { return (dir_ / "pt-test.sock").string(); }

  // The environment the rendezvous is found by: these variables and nothing else.
  Environment env() const {
    Environment e = system_environment();
    e.get = [vars = vars_](const std::string& name) -> std::optional<std::string> {
      if (auto it = vars.find(name); it != vars.end()) return it->second;
      return std::nullopt;
    };
    e.passwd_home = [] { return std::optional<std::string>(); };
    return e;
  }
  std::unique_ptr<SingleInstance> instance(std::chrono::milliseconds wait = 30s) const {
    return make_single_instance("pt-test", wait, env());
  }

  // The running instance: every later launch it is handed, in order.
  std::unique_ptr<SingleInstance> primary(std::vector<LaunchMessage>& got) {
    auto si = instance();
    std::string err;
    EXPECT_EQ(si->start({{"app"}, "/", ""}, err), Result::Primary) << err;
    si->serve(app_.get(), [&got](LaunchMessage m) { got.push_back(std::move(m)); });
    return si;
  }

  std::future<Result> later_launch(LaunchMessage m, std::chrono::milliseconds wait = 10s) const {
    return std::async(std::launch::async, [si = instance(wait), m = std::move(m)] {
      std::string err;
      return si->start(m, err);
    });
  }

  // Runs the event loop until `done` or `ms` pass.
  template <typename F>
  void pump_until(F done, std::chrono::milliseconds ms = 10s) {
    const auto end = std::chrono::steady_clock::now() + ms;
    while (!done() && std::chrono::steady_clock::now() < end)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  static bool ready(const std::future<Result>& f) { return f.wait_for(0s) == std::future_status::ready; }

  // A client whose bytes and timing the test decides.
  int raw_connect() const { return raw_connect(socket_path()); }
  static int raw_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = local_address(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
  int argc_ = 1;
  char name_[15] = "framework_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

TEST_F(SingleInstanceTest, ALaterLaunchIsHandedOverWithItsStartupId) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const LaunchMessage m{
      {"app", "plumtrax://auth/callback?code=1", "--loftbin-upload", "r\xC3\xA9l"}, "/work", "x_TIME9"};
  auto later = later_launch(m);
  pump_until([&] { return ready(later); });
  EXPECT_EQ(later.get(), Result::Forwarded);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], m);
}

TEST_F(SingleInstanceTest, ALongArgumentListIsHandedOver) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  LaunchMessage m{{"app", "--loftbin-upload"}, "/w", ""};
  for (int i = 0; i < 11000; ++i)
    m.args.push_back("/home/someone/Pictures/2024/holiday/IMG_" + std::to_string(100000 + i) + ".jpg");
  for (int i = 0; i < 8; ++i) m.args.push_back(std::string(128 * 1024, 'p'));
  auto later = later_launch(m);
  pump_until([&] { return ready(later); });
  EXPECT_EQ(later.get(), Result::Forwarded);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], m);
}

TEST_F(SingleInstanceTest, EachLaunchIsDeliveredOnceAsSoonAsItsMessageIsWhole) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  const std::string a = encode_launch_message({{"app", "a"}, "/", ""});
  const std::string b = encode_launch_message({{"app", "b"}, "/", ""});
  const int fa = raw_connect();
  const int fb = raw_connect();
  // The first launch's message comes only half; the second's whole: it does not wait.
  ASSERT_EQ(::send(fa, a.data(), a.size() / 2, 0), static_cast<ssize_t>(a.size() / 2));
  ASSERT_EQ(::send(fb, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  pump_until([&] { return !got.empty(); });
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[1], "b");
  ASSERT_EQ(::send(fa, a.data() + a.size() / 2, a.size() - a.size() / 2, 0),
            static_cast<ssize_t>(a.size() - a.size() / 2));
  pump_until([&] { return got.size() >= 2; });
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args[1], "a");
  for (int fd : {fa, fb}) {
    char c = 0;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 1);
    EXPECT_EQ(c, '1');
    ::close(fd);
  }
}

TEST_F(SingleInstanceTest, ConnectionsThatNeverSendHoldUpNoLaterLaunch) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  for (int idle_count : {1, 1000}) {
    std::vector<int> idle;
    for (int i = 0; i < idle_count; ++i) idle.push_back(raw_connect());
    pump_until([] { return false; }, 100ms);
    // Well inside the idle ones' own deadline: a launch queued behind them would miss this.
    auto later = later_launch({{"app", std::to_string(idle_count)}, "/", ""}, 4s);
    pump_until([&] { return ready(later); }, 6s);
    EXPECT_EQ(later.get(), Result::Forwarded) << "behind " << idle_count;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().args[1], std::to_string(idle_count));
    // The idle ones are still waiting, each for its own deadline.
    char c = 0;
    EXPECT_EQ(::recv(idle.front(), &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (int fd : idle) ::close(fd);
  }
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(SingleInstanceTest, OutOfDescriptorsTheLongestWaitingLaunchGivesWayAndNothingSpins) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  // Room for the launches' own ends and ten more: the instance runs out before its own limit
  // on launches being read.
  const rlimit low{static_cast<rlim_t>(open_now + 40), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(raw_connect());
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The event loop as it runs in the application: asleep until something wakes it.
    QEventLoop loop;
    QTimer::singleShot(1s, &loop, &QEventLoop::quit);
    loop.exec();
  }
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(cpu, 0.25 * wall) << "the loop spun for a launch it could not take";
  // The oldest gave way to the later ones: their launches see the connection end.
  auto ended = [](int fd) {
    char c = 0;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(ended(idle.front()));
  EXPECT_FALSE(ended(idle.back()));
  for (std::size_t i = 0; i < 10; ++i) ::close(idle[idle.size() - 1 - i]);
  idle.resize(idle.size() - 10);
  auto later = later_launch({{"app", "later"}, "/", ""}, 5s);
  pump_until([&] { return ready(later); }, 7s);
  EXPECT_EQ(later.get(), Result::Forwarded);
  ASSERT_EQ(got.size(), 1u);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : idle) ::close(fd);
}

TEST_F(SingleInstanceTest, ABusyInstanceIsWaitedForAndNeverReplaced) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  // The running instance does not get to its event loop for a while (stopped, or busy).
  auto later = later_launch({{"app", "--loftbin-upload", "/f.txt"}, "/", ""}, 10s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(ready(later)) << "the later launch did not wait";
  pump_until([&] { return ready(later); });
  EXPECT_EQ(later.get(), Result::Forwarded);
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "/f.txt");
}

TEST_F(SingleInstanceTest, ALaunchThatGaveUpWaitingIsNotDeliveredLater) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  auto later = later_launch({{"app", "x"}, "/", ""}, 400ms);
  EXPECT_EQ(later.get(), Result::Unanswered);
  // The message still sits in the socket when the instance comes back.
  pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(std::filesystem::exists(socket_path()));
}

TEST_F(SingleInstanceTest, AnInstanceStartingUpIsWaitedFor) {
  // It holds the lock and does not listen yet: the later launch must not take over.
  const int lock = ::open((dir_ / "pt-test.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  auto later = later_launch({{"app"}, "/", ""}, 400ms);
  EXPECT_EQ(later.get(), Result::Unanswered);
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  ::close(lock);
  auto next = later_launch({{"app"}, "/", ""}, 400ms);
  EXPECT_EQ(next.get(), Result::Primary);
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsTakenOver) {
  // A crash leaves the file and no lock holder.
  QFile stale(QString::fromStdString(socket_path()));
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  auto later = later_launch({{"app", "y"}, "/", ""});
  pump_until([&] { return ready(later); });
  EXPECT_EQ(later.get(), Result::Forwarded);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SingleInstanceTest, AfterReleaseLaterLaunchesStartANewInstance) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  first->release();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  auto later = later_launch({{"app"}, "/", ""}, 2s);
  EXPECT_EQ(later.get(), Result::Primary);
  EXPECT_TRUE(got.empty());
}

TEST_F(SingleInstanceTest, ReleaseLeavesASocketThatIsNotItsOwn) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  // Someone else's socket now stands at the path.
  ASSERT_EQ(::unlink(socket_path().c_str()), 0);
  const int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = local_address(socket_path());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  first->release();
  EXPECT_TRUE(std::filesystem::exists(socket_path()));
  ::close(other);
}

TEST_F(SingleInstanceTest, AMalformedMessageIsRefusedAndNotDelivered) {
  std::vector<LaunchMessage> got;
  auto first = primary(got);
  for (const std::string& wire : {std::string("11\n[1,2,3,4,5]"), std::string("999999999999\n")}) {
    const int fd = raw_connect();
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    char c = 0;
    pump_until([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT) == 1; });
    EXPECT_EQ(c, '0') << wire;
    ::close(fd);
  }
  // The instance goes on taking launches.
  auto later = later_launch({{"app"}, "/", ""});
  pump_until([&] { return ready(later); });
  EXPECT_EQ(later.get(), Result::Forwarded);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SingleInstanceTest, WithoutAPrivateRuntimeFolderTheRendezvousLivesInTheUsersOwnCacheFolder) {
  const std::string home = (dir_ / "home").string();
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    std::string folder;
  };
  const Case cases[] = {
      {"a shared runtime folder", {{"XDG_RUNTIME_DIR", "shared"}}, home + "/.cache/plumtrax-desktop"},
      {"no runtime folder", {}, home + "/.cache/plumtrax-desktop"},
      {"a cache folder of its own in the home",
       {{"XDG_CACHE_HOME", home + "/cache/"}},
       home + "/cache/plumtrax-desktop"},
      // Outside the home another user could have made it first.
      {"a cache folder outside the home",
       {{"XDG_CACHE_HOME", dir_.string() + "/elsewhere"}},
       home + "/.cache/plumtrax-desktop"},
  };
  std::filesystem::create_directories(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 0777);
  for (const auto& c : cases) {
    vars_ = {{"HOME", home}};
    for (const auto& [k, v] : c.vars) vars_[k] = v == "shared" ? (dir_ / "shared").string() : v;
    std::vector<LaunchMessage> got;
    auto first = primary(got);
    struct stat st {};
    ASSERT_EQ(::lstat((c.folder + "/pt-test.sock").c_str(), &st), 0) << c.what;
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    auto later = later_launch({{"app", c.what}, "/", ""});
    pump_until([&] { return ready(later); });
    EXPECT_EQ(later.get(), Result::Forwarded) << c.what;
    EXPECT_EQ(got.size(), 1u) << c.what;
    first->release();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(SingleInstanceTest, TheRendezvousIsNeverInAFolderSomeoneElseCanChange) {
  // Only such a folder is a real failure of the rendezvous: the launch then runs on its own.
  const std::string home = (dir_ / "home").string();
  vars_ = {{"HOME", home}};
  std::filesystem::create_directories(home + "/.cache");
  ::chmod((home + "/.cache").c_str(), 0777);
  std::string err;
  EXPECT_EQ(instance()->start({{"app"}, "/", ""}, err), Result::Unavailable);
  EXPECT_EQ(err, home + "/.cache is not a folder that only this user can change");
  ::chmod((home + "/.cache").c_str(), 0700);
  std::filesystem::create_symlink(dir_, home + "/.cache/plumtrax-desktop");
  EXPECT_EQ(instance()->start({{"app"}, "/", ""}, err), Result::Unavailable);
  EXPECT_EQ(err, "cannot use " + home + "/.cache/plumtrax-desktop: " + home +
                     "/.cache/plumtrax-desktop is not a folder of the current user");
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

}  // namespace
}  // namespace pt::fw
