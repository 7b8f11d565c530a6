// The desktop web-view framework on Qt: one window showing the embedded page, the command
// bridge, events to the page from any thread, the facilities the page uses, tray, shortcut
// and single instance.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/shell.hpp"
#include "manifest/app_manifest.hpp"

namespace pt::fw {

// Routes a program command and answers it (also when no command has the name).
using CommandHandler = std::function<void(std::string_view name, const Json& args, std::function<void(Outcome)>)>;
using SecondLaunchHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class Application;

class Builder {
 public:
  explicit Builder(Application& app) : app_(app) {}
  // The single-instance facility. An exit status when this launch ends here: 0 once the running
  // instance has taken it, non-zero when an instance runs but did not take it.
  std::optional<int> single_instance(SecondLaunchHandler handler);
  // Facilities with no settings of their own; their manifest settings are read at run time.
  Builder& facility(std::string name);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(std::function<void(Application&)> step);

 private:
  Application& app_;
};

class Application : public DesktopShell {
 public:
  // Call once, first thing. The Qt application itself is created by single_instance() once this
  // launch is the running instance, or by run().
  Application(int& argc, char** argv, std::vector<std::string> args);
  ~Application() override;

  Builder builder() { return Builder(*this); }
  // Creates the window from the manifest, runs the setup step once and then the event loop.
  // Returns the exit status.
  int run(AppManifest manifest);

  // DesktopShell
  AppHandle& app() override;
  WindowOps* window(std::string_view label) override;
  bool create_tray(TraySpec spec, std::string& error) override;
  void register_shortcut(const Accelerator& accelerator, std::function<void(ShortcutState)> handler,
                         std::function<void(const std::string& error)> done) override;
  void exit(int status) override;

  Runtime& runtime();
  const std::vector<std::string>& launch_args() const;

  struct Impl;

 private:
  friend class Builder;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pt::fw
