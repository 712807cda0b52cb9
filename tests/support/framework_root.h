// A framework root in a scratch directory, for the tests that run the tool:
// the configuration's directory below it, a description beside it, and a
// directory for the runs' output.
#ifndef INSTREG_TESTS_FRAMEWORK_ROOT_H
#define INSTREG_TESTS_FRAMEWORK_ROOT_H

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run.h"

namespace testing_support {

struct FrameworkRoot {
  ScratchDir dir;
  ScratchDir outputs;
  std::filesystem::path root = dir.path() / "vxipnp";
  std::filesystem::path winnt = root / "WINNT";
  std::filesystem::path korveld = winnt / "KORVELD";
  std::filesystem::path configuration = korveld / "durivor.ini";
  std::filesystem::path lockFile = korveld / ".durivor.ini.lck";
  std::filesystem::path description = dir.path() / "instr.ini";

  // Makes the configuration's directory and writes both files.
  void Write(const std::string &configurationBytes,
             const std::string &descriptionBytes) const;

  // VXIPNPPATH for this root, ending in the separator.
  std::string Variable() const;

  // A run of tool on the description with VXIPNPPATH set, after prefix
  // (setpriv's arguments, say).
  Run RunOf(const std::string &tool,
            const std::vector<std::string> &prefix = {}) const;

  // The lines a refused run prints.
  std::string CannotWrite() const;
  std::string CannotAccess() const;
};

} // namespace testing_support

#endif
