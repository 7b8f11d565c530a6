/*
 * Tests the desktop shell glue (tray, global shortcut, first-window sizing, argv logging and
 * second-launch forwarding) against FakeShell, an implementation of DesktopShell that needs no
 * desktop. FakeShell records window calls in one shared vector, keeps the tray spec and shortcut
 * callbacks instead of installing them, and stores exit codes instead of exiting. Each test can
 * therefore fire those callbacks by hand and compare the recorded sequence. Flags set on the fake
 * before the code under test runs choose a missing window, a refused tray, a refused shortcut or a
 * late answer. Log output is checked by searching test::LogCapture text.
 */
#include <gtest/gtest.h>

#include "core/path_bytes.hpp"
#include "core/shell.hpp"
#include "support/harness.hpp"

namespace pt {
namespace {

// Appends the name of each call to a vector it does not own, so calls must point at a live vector
// before any method runs; FakeShell's constructor sets that.
struct FakeWindow : WindowOps {
  std::vector<std::string>* calls;
  void show() override { calls->push_back("show"); }
  void unminimize() override { calls->push_back("unminimize"); }
  void set_focus() override { calls->push_back("set_focus"); }
};

// app() returns the recording app, so events the code emits can be read back. window() hands out
// the single fake window only for the label "main" while has_window is set.
struct FakeShell : DesktopShell {
  test::RecordingApp recorder;
  std::vector<std::string> calls;
  FakeWindow main_window;
  bool has_window = true;
  bool refuse_tray = false;
  bool refuse_shortcut = false;
  std::optional<TraySpec> tray;
  // When set, register_shortcut keeps the completion callback without calling it, so a test can
  // answer later through shortcut_done.
  bool defer_shortcut = false;
  std::optional<Accelerator> shortcut;
  std::function<void(ShortcutState)> shortcut_handler;
  std::function<void(const std::string&)> shortcut_done;
  std::vector<int> exits;

  // Points the window at this object's own calls vector, so window calls and shell-level checks
  // read one sequence in call order.
  FakeShell() { main_window.calls = &calls; }
  AppHandle& app() override { return recorder; }
  // A cleared has_window or any other label yields nullptr, so the show paths are exercised with
  // no window to act on.
  WindowOps* window(std::string_view label) override { return has_window && label == "main" ? &main_window : nullptr; }
  // On refusal the reason goes out through the error parameter and tray stays empty; on success
  // the spec is moved in, so tests can call its on_menu handler later.
  bool create_tray(TraySpec spec, std::string& error) override {
    if (refuse_tray) {
      error = "no tray host";
      return false;
    }
    tray = std::move(spec);
    return true;
  }
  // Unless deferred, completion is reported at once: an empty string means success and
  // refuse_shortcut supplies the refusal text.
  void register_shortcut(const Accelerator& a, std::function<void(ShortcutState)> h,
                         std::function<void(const std::string&)> done) override {
    shortcut = a;
    shortcut_handler = std::move(h);
    shortcut_done = std::move(done);
    if (!defer_shortcut) shortcut_done(refuse_shortcut ? "the combination is held by another client" : "");
  }
  // Records the status instead of ending the process, so a quit selection can be checked.
  void exit(int status) override { exits.push_back(status); }
};

using V = std::vector<std::string>;

// 4096 bytes is 32 * 32 pixels times 4 RGBA bytes; every pixel must carry the same four channel
// values.
TEST(Tray, BuildsIconMenuAndTooltip) {
  FakeShell shell;
  std::string err;
  ASSERT_TRUE(setup_tray(shell, err));
  const TraySpec& t = *shell.tray;
  EXPECT_EQ(t.tooltip, "Plumtrax Desktop");
  ASSERT_EQ(t.menu.size(), 2u);
  EXPECT_EQ(t.menu[0].id, "show");
  EXPECT_EQ(t.menu[0].label, "Show Plumtrax");
  EXPECT_EQ(t.menu[1].id, "quit");
  EXPECT_EQ(t.menu[1].label, "Quit");
  EXPECT_TRUE(t.menu[0].enabled && t.menu[1].enabled);
  EXPECT_EQ(t.icon.width, 32);
  EXPECT_EQ(t.icon.height, 32);
  ASSERT_EQ(t.icon.rgba.size(), 4096u);
  // Steps four bytes at a time, so i always indexes a pixel's first channel.
  for (std::size_t i = 0; i < t.icon.rgba.size(); i += 4) {
    ASSERT_EQ(t.icon.rgba[i], 0x63);
    ASSERT_EQ(t.icon.rgba[i + 1], 0x66);
    ASSERT_EQ(t.icon.rgba[i + 2], 0xF1);
    ASSERT_EQ(t.icon.rgba[i + 3], 0xFF);
  }
}

// setup_tray returns false and passes the host's error text through unchanged.
TEST(Tray, FailureIsReturned) {
  FakeShell shell;
  shell.refuse_tray = true;
  std::string err;
  EXPECT_FALSE(setup_tray(shell, err));
  EXPECT_EQ(err, "no tray host");
}

TEST(Tray, MenuSelections) {
  test::LogCapture log;
  FakeShell shell;
  std::string err;
  ASSERT_TRUE(setup_tray(shell, err));
  // A minimised window is restored, not only raised.
  shell.tray->on_menu("show");
  EXPECT_EQ(shell.calls, (V{"show", "unminimize", "set_focus"}));
  shell.calls.clear();
  // Menu ids are matched exactly: an unknown id, or the label "Quit" in place of the id "quit",
  // neither touches the window nor exits.
  shell.tray->on_menu("other");
  shell.tray->on_menu("Quit");
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.exits.empty());
  shell.tray->on_menu("quit");
  // Quit exits once with status 0.
  EXPECT_EQ(shell.exits, (std::vector<int>{0}));

  // With no main window the show entry must do nothing rather than fail.
  shell.has_window = false;
  shell.tray->on_menu("show");
  EXPECT_TRUE(shell.calls.empty());
}

// Only a single left Click raises the window, whether the button is down or up; other buttons,
// double clicks and hover events record nothing.
TEST(Tray, OnlyLeftClicksBringTheWindowForward) {
  FakeShell shell;
  struct Case {
    TrayMouseEvent event;
    bool acts;
  };
  const Case cases[] = {
      {{TrayMouseKind::Click, MouseButton::Left, ButtonState::Down}, true},
      {{TrayMouseKind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{TrayMouseKind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{TrayMouseKind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{TrayMouseKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{TrayMouseKind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{TrayMouseKind::Move, MouseButton::Left, ButtonState::Up}, false},
      {{TrayMouseKind::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    // Cleared per case so each expectation sees only that event's calls.
    shell.calls.clear();
    handle_tray_mouse_event(shell, c.event);
    EXPECT_EQ(shell.calls, (c.acts ? V{"show", "unminimize", "set_focus"} : V{}));
  }
}

// "CmdOrCtrl" becomes Super on macOS and Control elsewhere, names match in any case and the key is
// normalised ("f5" to "F5"). The bad inputs lack a key, name an unknown modifier or key, or leave
// an empty part between separators.
TEST(Accelerator, Parses) {
  Accelerator a;
  std::string err;
  ASSERT_TRUE(parse_accelerator("CmdOrCtrl+Shift+C", a, err));
#if defined(__APPLE__)
  EXPECT_EQ(a.modifiers, unsigned(kModSuper | kModShift));
#else
  EXPECT_EQ(a.modifiers, unsigned(kModControl | kModShift));
#endif
  EXPECT_EQ(a.key, "C");
  ASSERT_TRUE(parse_accelerator("alt+f5", a, err));
  EXPECT_EQ(a, (Accelerator{kModAlt, "F5"}));
  for (const char* bad : {"", "Shift+", "Hyper+C", "Ctrl+Shift", "Ctrl+Enterprise", "Ctrl++C"})
    EXPECT_FALSE(parse_accelerator(bad, a, err)) << bad;
}

// On macOS the label is written as symbols without separators. Elsewhere it is spelled out with
// "+".
TEST(Accelerator, TheDefaultIsNamedAsTheSystemNamesIt) {
  Accelerator a;
  std::string err;
  ASSERT_TRUE(parse_accelerator(kQuickInvokeAccelerator, a, err));
#if defined(__APPLE__)
  EXPECT_EQ(accelerator_label(a), "\u2318\u21E7C");
#else
  // Not the terminals' copy key.
  EXPECT_EQ(a, (Accelerator{kModControl | kModAlt, "Space"}));
  EXPECT_EQ(accelerator_label(a), "Ctrl+Alt+Space");
  // Modifiers appear in a fixed order Super, Ctrl, Shift, whatever order their bits were combined
  // in.
  EXPECT_EQ(accelerator_label({kModSuper | kModShift | kModControl, "F5"}), "Super+Ctrl+Shift+F5");
#endif
}

// Only Pressed emits, and only one quick-invoke event with a null payload per press. Released does
// nothing, before or after a press.
TEST(Shortcut, OneEventPerPressNothingOnRelease) {
  test::LogCapture log;
  FakeShell shell;
  setup_global_shortcuts(shell);
  ASSERT_TRUE(shell.shortcut);
  EXPECT_NE(log.text().find("Global shortcuts registered"), std::string::npos);

  // A release with no press before it must emit no event and log no trigger line.
  shell.shortcut_handler(ShortcutState::Released);
  EXPECT_TRUE(shell.recorder.events().empty());
  EXPECT_EQ(log.text().find("Quick invoke shortcut triggered"), std::string::npos);

  shell.shortcut_handler(ShortcutState::Pressed);
  shell.shortcut_handler(ShortcutState::Released);
  auto events = shell.recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "quick-invoke");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Quick invoke shortcut triggered"), std::string::npos);
}

// "registered" is logged only when the completion callback reports an empty error. A non-empty
// text is logged at ERROR level with that text appended.
TEST(Shortcut, RegisteredOnlyOnceTheDesktopSaysItCanFire) {
  {
    test::LogCapture log;
    FakeShell shell;
    shell.refuse_shortcut = true;
    setup_global_shortcuts(shell);
    EXPECT_EQ(log.text().find("Global shortcuts registered"), std::string::npos);
    EXPECT_NE(log.text().find("ERROR plumtrax_desktop] Failed to setup global shortcuts: the combination is held by "
                              "another client"),
              std::string::npos);
  }
  // A desktop that asks the user first answers later; nothing is said before.
  test::LogCapture log;
  FakeShell shell;
  shell.defer_shortcut = true;
  setup_global_shortcuts(shell);
  EXPECT_EQ(log.text().find("Global shortcuts"), std::string::npos);
  // The late success answer is what finally produces the INFO line.
  shell.shortcut_done("");
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Global shortcuts registered"), std::string::npos);
}

// Wanted size 1100x750 and minimum 800x600 are fitted inside the area less the frame, then the
// framed window is centred. Case 2: the height is 736 - (31 + 1) = 704; frame_x = (1366 - 1102) /
// 2 = 132; frame_y = 32 + (736 - 736) / 2 = 32. Case 4: the height is 500 - 20 = 480, so the
// minimum height drops from 600 to 480, and the width is capped at 900. Case 5: a negative origin
// is kept, giving -1280 + 90 = -1190.
TEST(FirstWindow, FitsTheAvailableAreaWithItsFrame) {
  struct Case {
    const char* what;
    ScreenArea area;
    FrameMargins frame;
    FirstWindow want;
  };
  const Case cases[] = {
      {"room to spare: the wanted size, centred", {0, 0, 1600, 1000}, {0, 0, 0, 0}, {1100, 750, 800, 600, 250, 125}},
      // 768 less a 32 px panel, less a 31 px title bar and 1 px borders
      {"1366x768 with a panel and a title bar", {0, 32, 1366, 736}, {1, 31, 1, 1}, {1100, 704, 800, 600, 132, 32}},
      {"1920x1080 at scale 1.5", {0, 0, 1280, 720}, {0, 30, 0, 0}, {1100, 690, 800, 600, 90, 0}},
      {"smaller than the minimum: the minimum gives way",
       {100, 0, 900, 500},
       {0, 20, 0, 0},
       {900, 480, 800, 480, 100, 0}},
      {"a second screen to the left", {-1280, 0, 1280, 1024}, {0, 0, 0, 0}, {1100, 750, 800, 600, -1190, 137}},
  };
  for (const auto& c : cases) {
    // Argument order is area, frame, wanted width and height, then minimum width and height.
    FirstWindow w = fit_first_window(c.area, c.frame, 1100, 750, 800, 600);
    EXPECT_EQ(
        std::tie(w.width, w.height, w.min_width, w.min_height, w.frame_x, w.frame_y),
        std::tie(c.want.width, c.want.height, c.want.min_width, c.want.min_height, c.want.frame_x, c.want.frame_y))
        << c.what;
  }
}

TEST(LaunchArgv, LogFormat) {
  struct Case {
    V args;
    std::string want;
  };
  const Case cases[] = {
      {{"/usr/bin/plumtrax-desktop"}, R"(["/usr/bin/plumtrax-desktop"])"},
      {{"app", "plumtrax://auth/callback?code=SECRET&state=s&challenge_id=c"},
       R"(["app", "plumtrax://auth/callback"])"},
      {{"app", "plumtrax://auth/callbackx/y?code=1"}, R"(["app", "plumtrax://auth/callbackx/y"])"},
      {{"app", "PLUMTRAX://auth/callback?code=1"}, R"(["app", "PLUMTRAX://auth/callback?code=1"])"},
      {{"app", "plumtrax://loftbin/upload?paths=%2Fa"}, R"(["app", "plumtrax://loftbin/upload?paths=%2Fa"])"},
      {{"a\"b\\c", "line\nbreak\x01"}, R"(["a\"b\\c", "line\nbreak\u{1}"])"},
      // C1 controls (a terminal's CSI among them), separators and stray bytes never go raw.
      {{"next\xC2\x85line", "\u009B31m", "a\u2028b\u2029", "\xFFx\x7F", "caf\xC3\xA9"},
       R"(["next\u{85}line", "\u{9b}31m", "a\u{2028}b\u{2029}", "\u{fffd}x\u{7f}", "caf)"
       "\xC3\xA9"
       R"("])"},
      {{}, "[]"},
  };
  // An empty argv still yields "[]".
  for (const auto& c : cases) EXPECT_EQ(format_launch_argv(c.args), c.want);
}

// The window is raised first, then at most three events go out in fixed order: callback links,
// loftbin upload links, then CLI upload paths. Connected-app links are not forwarded here.
// Arguments after "--loftbin-upload" are collected until one starts with "-", so "after" is left
// out. Relative paths are joined to the working directory. A loftbin link among them counts as a
// path too, so it appears in both events 1 and 2, and the count line says 3.
TEST(SecondLaunch, ForwardsTheThreeKindsInOrder) {
  test::LogCapture log;
  FakeShell shell;
  handle_second_launch(
      shell,
      {"app", "plumtrax://auth/callback?code=SECRET&state=s&challenge_id=c",
       "plumtrax://composio/connected?toolkit=gmail", "plumtrax://loftbin/upload?paths=%2Fx", "--loftbin-upload",
       "rel/a.txt", "/abs/b.txt", "plumtrax://loftbin/upload?paths=%2Fy", "-v", "after"},
      "/home/u/work");
  EXPECT_EQ(shell.calls, (V{"show", "unminimize", "set_focus"}));
  auto events = shell.recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "pt-deep-link-forwarded");
  EXPECT_EQ(events[0].payload, Json::parse(R"(["plumtrax://auth/callback?code=SECRET&state=s&challenge_id=c"])"));
  EXPECT_EQ(events[1].name, "pt-loftbin-deep-link");
  EXPECT_EQ(events[1].payload,
            Json::parse(R"(["plumtrax://loftbin/upload?paths=%2Fx", "plumtrax://loftbin/upload?paths=%2Fy"])"));
  EXPECT_EQ(events[2].name, "pt-loftbin-cli-upload");
  EXPECT_EQ(events[2].payload, Json::parse(R"(["/home/u/work/rel/a.txt", "/abs/b.txt",
      "plumtrax://loftbin/upload?paths=%2Fy"])"));
  std::string text = log.text();
  // The callback's query must never reach the log, even in the argv line.
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_NE(text.find("Secondary launch intercepted with argv: [\"app\", \"plumtrax://auth/callback\", "),
            std::string::npos);
  EXPECT_NE(text.find("CLI --loftbin-upload forwarded 3 paths"), std::string::npos);
}

// Each case must emit no event and log no forwarded count. Scheme matching is case-sensitive, so
// the uppercase callback is not forwarded. An upload flag followed by nothing, or by flags only,
// forwards nothing.
TEST(SecondLaunch, NothingToForward) {
  struct Case {
    V args;
  };
  const Case cases[] = {
      {{"app"}},
      {{"app", "plumtrax://composio/connected?toolkit=gmail"}},
      {{"app", "PLUMTRAX://auth/callback?code=1"}},
      {{"app", "--loftbin-upload"}},
      {{"app", "--loftbin-upload", "--loftbin-upload", "-x", "a"}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    FakeShell shell;
    shell.has_window = false;
    handle_second_launch(shell, c.args, "/tmp");
    EXPECT_TRUE(shell.recorder.events().empty());
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_EQ(log.text().find("forwarded"), std::string::npos);
  }
}

// The bare callback prefix with no query still counts as a callback link. An empty argument after
// the flag is forwarded as an empty string, not joined to the working directory.
TEST(SecondLaunch, BareCallbackPrefixAndEmptyPathStay) {
  test::LogCapture log;
  FakeShell shell;
  handle_second_launch(shell, {"app", "plumtrax://auth/callback", "--loftbin-upload", ""}, "/w");
  auto events = shell.recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, Json::parse(R"(["plumtrax://auth/callback"])"));
  EXPECT_EQ(events[1].payload, Json::parse(R"([""])"));
}

// Relative paths are resolved only against an absolute working directory; "" and "work" both
// refuse the two relative paths. A trailing slash on the directory still yields a single slash.
// The count line reports forwarded paths, and the WARN line appears only when at least one path
// was refused.
TEST(SecondLaunch, WithoutAWorkingDirectoryRelativePathsAreRefused) {
  struct Case {
    std::string cwd;
    V forwarded;  // empty: no upload event at all
    std::size_t refused;
  };
  const V args{"app", "--loftbin-upload", "rel/a.txt", "/abs/b.txt", "plumtrax://loftbin/upload?paths=%2Fy", "c.txt"};
  const Case cases[] = {
      {"/home/u/work/",
       {"/home/u/work/rel/a.txt", "/abs/b.txt", "plumtrax://loftbin/upload?paths=%2Fy", "/home/u/work/c.txt"},
       0},
      // getcwd() fails in a deleted folder: the launch arrives with no working directory.
      {"", {"/abs/b.txt", "plumtrax://loftbin/upload?paths=%2Fy"}, 2},
      {"work", {"/abs/b.txt", "plumtrax://loftbin/upload?paths=%2Fy"}, 2},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    FakeShell shell;
    handle_second_launch(shell, args, c.cwd);
    auto events = shell.recorder.events();
    ASSERT_EQ(events.size(), 2u) << c.cwd;
    EXPECT_EQ(events[1].name, "pt-loftbin-cli-upload");
    EXPECT_EQ(events[1].payload, Json(c.forwarded)) << c.cwd;
    EXPECT_NE(log.text().find("CLI --loftbin-upload forwarded " + std::to_string(c.forwarded.size()) + " paths"),
              std::string::npos);
    const bool logged = log.text().find("WARN  plumtrax_desktop] Refused " + std::to_string(c.refused) +
                                        " relative upload paths") != std::string::npos;
    EXPECT_EQ(logged, c.refused > 0) << c.cwd;
  }

  // Nothing left to forward: no event and no count line.
  test::LogCapture log;
  FakeShell shell;
  // The one relative path is refused, so the upload event and the count line vanish while the
  // refusal warning remains.
  handle_second_launch(shell, {"app", "--loftbin-upload", "a.txt"}, "");
  EXPECT_TRUE(shell.recorder.events().empty());
  EXPECT_EQ(log.text().find("forwarded"), std::string::npos);
  EXPECT_NE(log.text().find("Refused 1 relative upload paths"), std::string::npos);
}

// The page gets text; the text it sends back to upload stands for the name's own bytes.
TEST(SecondLaunch, APathThatIsNotUtf8KeepsItsBytes) {
  // The payload carries lossy text with a replacement character. path_bytes_of maps that exact
  // text back to the raw bytes, and returns nullopt for a path that needed no replacement.
  FakeShell shell;
  const std::string raw = "/home/u/scan\xFF.pdf";
  handle_second_launch(shell, {"app", "--loftbin-upload", raw, "/home/u/plain.txt"}, "/home/u");
  auto events = shell.recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json(V{"/home/u/scan\uFFFD.pdf", "/home/u/plain.txt"}));
  EXPECT_EQ(path_bytes_of("/home/u/scan\uFFFD.pdf"), raw);
  EXPECT_EQ(path_bytes_of("/home/u/plain.txt"), std::nullopt);
}

// deep_links_in_args skips the first argument and keeps every argument with the scheme prefix,
// even without "//". unforwarded_deep_links then drops the callback and loftbin upload links,
// which second-launch handling already sends.
TEST(DeepLinks, NewUrlEventCarriesOnlyUnforwardedLinks) {
  V args{"plumtrax://app-path-is-skipped",
         "plumtrax://auth/callback?code=1",
         "plumtrax://loftbin/upload?paths=a",
         "plumtrax://composio/connected?toolkit=x",
         "https://example.com",
         "plumtrax:other"};
  EXPECT_EQ(deep_links_in_args(args), (V{"plumtrax://auth/callback?code=1", "plumtrax://loftbin/upload?paths=a",
                                         "plumtrax://composio/connected?toolkit=x", "plumtrax:other"}));
  EXPECT_EQ(unforwarded_deep_links(args), (V{"plumtrax://composio/connected?toolkit=x", "plumtrax:other"}));
}

}  // namespace
}  // namespace pt
