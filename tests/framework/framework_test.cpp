// The framework's pieces that run without a display: the asset lookup, the event message and
// the single-instance rendezvous.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QCoreApplication>
#include <QFile>

#include "framework/assets.hpp"
#include "framework/bridge.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

TEST(Assets, LookupFallsBackToTheEntryPage) {
  auto entry = find_asset("/index.html");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mime, "text/html");
  for (const char* path : {"/", "/settings", "/no/such/file.js", "/assets", "/../index.html", ""}) {
    auto a = find_asset(path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->resource.toStdString(), entry->resource.toStdString()) << path;
  }
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {{"/a/index.html", "text/html"},     {"/assets/x.js", "text/javascript"},
                        {"/assets/x.css", "text/css"},       {"/f.woff2", "font/woff2"},
                        {"/f.woff", "font/woff"},            {"/logo.PNG", "image/png"},
                        {"/x.unknown", "application/octet-stream"}, {"/noext", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mime_for(c.path).toStdString(), c.mime) << c.path;
}

TEST(EventMessage, CarriesThePayloadAsWritten) {
  // A record's keys in declaration order, not sorted; spacing and number forms untouched.
  const std::string record =
      R"({"path":"/tmp/a","filename":"a","status":"failed","index":0,"total":2,"error":"x","file_id":null})";
  EXPECT_EQ(event_message("loftbin-upload-progress", 7, record),
            R"({"event":"loftbin-upload-progress","id":7,"payload":)" + record + "}");
  EXPECT_EQ(event_message("e", 1, R"([ "b" , 1.50 ])"), R"({"event":"e","id":1,"payload":[ "b" , 1.50 ]})");
  EXPECT_EQ(event_message("e", 1, "null"), R"({"event":"e","id":1,"payload":null})");
}

TEST(EventMessage, ReplacesAPayloadThatIsNotJsonWithNull) {
  for (const char* bad : {"", "{", R"({"a":1} {"b":2})", R"({"a":1}, "x")", "} {", "nul"})
    EXPECT_EQ(event_message("e", 2, bad), R"({"event":"e","id":2,"payload":null})") << bad;
  EXPECT_EQ(event_message("a\"b", 3, "1"), R"({"event":"a\"b","id":3,"payload":1})");
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pt-si-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    // No other thread runs yet.
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(SingleInstanceTest, LaterLaunchIsHandedToTheRunningInstance) {
  int argc = 1;
  char name[] = "framework_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  std::string err;
  auto first = make_single_instance("pt-test", &app);
  std::vector<LaunchMessage> got;
  ASSERT_EQ(first->start({{"app"}, "/"}, [&](LaunchMessage m) { got.push_back(std::move(m)); }, err),
            SingleInstance::Result::Primary)
      << err;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "pt-test.sock").c_str(), &st), 0);

  SingleInstance::Result second_result = SingleInstance::Result::Unavailable;
  std::thread later([&] {
    QObject context;
    std::string e;
    auto second = make_single_instance("pt-test", &context);
    second_result = second->start({{"app", "plumtrax://auth/callback?code=1", "--loftbin-upload", "r\xc3\xa9l"}, "/work"},
                                  [](LaunchMessage) {}, e);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.empty() && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  later.join();
  EXPECT_EQ(second_result, SingleInstance::Result::Forwarded);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"app", "plumtrax://auth/callback?code=1", "--loftbin-upload", "r\xc3\xa9l"}));
  EXPECT_EQ(got[0].cwd, "/work");
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsTakenOver) {
  int argc = 1;
  char name[] = "framework_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QFile stale(QString::fromStdString((dir_ / "pt-test.sock").string()));
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  std::string err;
  auto first = make_single_instance("pt-test", &app);
  EXPECT_EQ(first->start({{"app"}, "/"}, [](LaunchMessage) {}, err), SingleInstance::Result::Primary) << err;
}

TEST_F(SingleInstanceTest, ASharedRuntimeFolderIsNotUsed) {
  ::chmod(dir_.c_str(), 0777);
  int argc = 1;
  char name[] = "framework_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::string err;
  auto first = make_single_instance("pt-test", &app);
  ASSERT_EQ(first->start({{"app"}, "/"}, [](LaunchMessage) {}, err), SingleInstance::Result::Primary) << err;
  // The socket went to the user's own 0700 folder instead.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pt-test.sock"));
}

}  // namespace
}  // namespace pt::fw
