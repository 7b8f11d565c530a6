// The command-line upload list. The input is the argument list, NUL-separated. Properties:
// without "--loftbin-upload" nothing is collected; what is collected is, in order, the
// arguments after the first flag up to the first other argument that begins with "-",
// flags left out; no collected path begins with "-"; and handing the result back after one
// flag gives the result again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/core_commands.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = pt::fuzz::split_nul(pt::fuzz::as_text(data, size));
  const std::vector<std::string> got = pt::upload_paths_from_args(args);
  const std::string flag = "--loftbin-upload";

  std::vector<std::string> want;
  std::size_t i = 0;
  while (i < args.size() && args[i] != flag) ++i;
  for (++i; i < args.size(); ++i) {
    if (args[i] == flag) continue;
    if (!args[i].empty() && args[i].front() == '-') break;
    want.push_back(args[i]);
  }
  PT_FUZZ_CHECK(got == want, "the collected paths differ from the rule");
  for (const auto& p : got) PT_FUZZ_CHECK(p.empty() || p.front() != '-', "a collected path begins with -");

  std::vector<std::string> again{"app", flag};
  again.insert(again.end(), got.begin(), got.end());
  PT_FUZZ_CHECK(pt::upload_paths_from_args(again) == got, "the collected paths do not collect to themselves");
  return 0;
}
