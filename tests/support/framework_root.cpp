/*
 * Lays out a scratch framework root and derives the tool's run and its expected error lines from
 * the same paths.
 */
#include "support/framework_root.h"

namespace testing_support {

void FrameworkRoot::Write(const std::string &configurationBytes,
                          const std::string &descriptionBytes) const {
  // Creates missing parents and accepts existing ones, so a second Write simply replaces both
  // files.
  std::filesystem::create_directories(korveld);
  WriteBytes(configuration, configurationBytes);
  WriteBytes(description, descriptionBytes);
}

std::string FrameworkRoot::Variable() const {
  return root.string() + "/";
}

Run FrameworkRoot::RunOf(const std::string &tool,
                         const std::vector<std::string> &prefix) const {
  Run run;
  // A prefix {"setpriv"} gives setpriv, tool, description; without one, the tool comes first.
  run.argv = prefix;
  run.argv.push_back(tool);
  run.argv.push_back(description.string());
  run.root = Variable();
  return run;
}

std::string FrameworkRoot::CannotWrite() const {
  return "Can't write to file \"" + configuration.string() + "\"\n";
}

std::string FrameworkRoot::CannotAccess() const {
  return "Can't access file \"" + configuration.string() + "\"\n";
}

} // namespace testing_support
