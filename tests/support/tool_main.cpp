#include "support/tool_main.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace testing_support {

std::string toolPath;

} // namespace testing_support

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // A pipe whose reader ended fails the write that meets it rather than
  // end the test program without a report; the tool itself starts with
  // the default action (run.cpp).
  signal(SIGPIPE, SIG_IGN);
  testing_support::ProgramOptionList program =
      testing_support::ProgramOptions();
  std::string usage = std::string("--tool=PATH ") + program.usage;
  std::vector<testing_support::Option> options = program.options;
  options.push_back({"tool", &testing_support::toolPath});
  if (!testing_support::ParseOptions(argc, argv, options, usage.c_str()))
    return 2;
  if (testing_support::toolPath.empty() ||
      (program.ready && !program.ready())) {
    testing_support::PrintUsage(argv[0], usage.c_str());
    return 2;
  }
  testing_support::toolPath =
      std::filesystem::absolute(testing_support::toolPath).string();
  return RUN_ALL_TESTS();
}
