#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/core_commands.hpp"
#include "core/runtime.hpp"

namespace pt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records emissions; starts listening when told to.
class SlowPage : public AppHandle {
 public:
  bool emit(const std::string& event, const std::string& payload, std::string* = nullptr) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({event, payload, Clock::now()});
    cv_.notify_all();
    return true;
  }
  std::optional<std::string> resolve_resource(const std::string&, std::string* = nullptr) override {
    return std::nullopt;
  }
  bool is_listening(const std::string& event) override { return listening && event == "pt-loftbin-cli-upload"; }

  struct Emitted {
    std::string event, payload;
    Clock::time_point at;
  };
  std::vector<Emitted> wait_for_one(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !emitted_.empty(); });
    return emitted_;
  }
  std::atomic<bool> listening{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Emitted> emitted_;
};

TEST(EmitWhenHeard, WaitsForTheDelayWhenThePageAlreadyListens) {
  Runtime rt(2);
  SlowPage page;
  page.listening = true;
  auto start = Clock::now();
  emit_when_heard(rt, page, "pt-loftbin-cli-upload", R"(["x"])", 200ms, 10s, 10ms);
  auto got = page.wait_for_one(5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, R"(["x"])");
  EXPECT_GE(got[0].at - start, 200ms);
}

TEST(EmitWhenHeard, HoldsTheEventUntilThePageListens) {
  Runtime rt(2);
  SlowPage page;
  emit_when_heard(rt, page, "pt-loftbin-cli-upload", R"(["x"])", 50ms, 10s, 10ms);
  EXPECT_TRUE(page.wait_for_one(300ms).empty());  // the page has not loaded: nothing is lost to it
  auto listening_since = Clock::now();
  page.listening = true;
  auto got = page.wait_for_one(5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].at, listening_since);
  rt.shutdown();
  EXPECT_EQ(page.wait_for_one(0ms).size(), 1u);  // once only
}

TEST(EmitWhenHeard, GivesUpWaitingAndEmitsAnyway) {
  Runtime rt(2);
  SlowPage page;
  emit_when_heard(rt, page, "pt-loftbin-cli-upload", "[]", 10ms, 100ms, 10ms);
  EXPECT_EQ(page.wait_for_one(5s).size(), 1u);
}

}  // namespace
}  // namespace pt
