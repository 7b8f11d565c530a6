/*
 * Checks emit_when_heard against a fake page that timestamps each event and records whether it
 * came through emit or deliver. One case expects a single delivered event, sent no earlier than
 * the delay and not repeated after shutdown. The other expects a shutdown before the delay to
 * cancel the event. The fake's condition variable lets a case block until the first event arrives
 * instead of sleeping for a fixed time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/core_commands.hpp"
#include "core/runtime.hpp"

namespace pt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records how each event was sent: emitted to whoever listens, or delivered (held for a page
// that does not listen yet).
class RecordingPage : public AppHandle {
 public:
  bool emit(const std::string& event, const std::string& payload, std::string* = nullptr) override {
    return record(false, event, payload);
  }
  bool deliver(const std::string& event, const std::string& payload) override { return record(true, event, payload); }
  std::optional<std::string> resolve_resource(const std::string&, std::string* = nullptr) override {
    return std::nullopt;
  }

  struct Sent {
    bool delivered;
    std::string event, payload;
    Clock::time_point at;
  };
  // Blocks until at least one event is recorded or the timeout passes, then returns a copy of
  // everything recorded so far; with a zero timeout it just returns the current list.
  std::vector<Sent> wait_for_one(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !sent_.empty(); });
    return sent_;
  }

 private:
  // Shared by emit and deliver, so both are recorded under the lock and wake any waiter; it always
  // reports success to the caller.
  bool record(bool delivered, const std::string& event, const std::string& payload) {
    std::lock_guard lock(mutex_);
    sent_.push_back({delivered, event, payload, Clock::now()});
    cv_.notify_all();
    return true;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

TEST(EmitWhenHeard, DeliversOnceAfterTheDelay) {
  Runtime rt(2);
  RecordingPage page;
  auto start = Clock::now();
  emit_when_heard(rt, page, "pt-loftbin-cli-upload", R"(["x"])", 200ms);
  auto got = page.wait_for_one(5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "pt-loftbin-cli-upload");
  EXPECT_EQ(got[0].payload, R"(["x"])");
  EXPECT_GE(got[0].at - start, 200ms);
  // Held for a page that loads more slowly than the delay, not emitted to nobody.
  EXPECT_TRUE(got[0].delivered);
  rt.shutdown();
  // A zero-timeout look after shutdown confirms that the runtime sent no second copy.
  EXPECT_EQ(page.wait_for_one(0ms).size(), 1u);
}

TEST(EmitWhenHeard, NothingAfterAShutdownBeforeTheDelay) {
  Runtime rt(2);
  RecordingPage page;
  emit_when_heard(rt, page, "pt-loftbin-cli-upload", "[]", 300ms);
  rt.shutdown();
  EXPECT_TRUE(page.wait_for_one(600ms).empty());
}

}  // namespace
}  // namespace pt
