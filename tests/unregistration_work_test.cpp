// An unregistration run in this process, its work counted by the profile
// layer rather than timed: a model's many slots taken out cost the file a
// few times, not once a slot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Run.h"
#include "UnregisterInstrument.h"
#include "platform.h"
#include "run_state.h"
#include "support/files.h"
#include "support/framework_root.h"

namespace {

using testing_support::FrameworkRoot;
using testing_support::ReadBytes;

std::string Slot(int n, const char *model, const char *driver) {
  char text[256];
  std::snprintf(text, sizeof text,
                "[INSTR%d]\r\nModelCode=%s\r\nDescription=Korveld %s\r\n"
                "Driver=%s\r\n",
                n, model, model, driver);
  return text;
}

// The top 10,000 of 10,100 slots hold the model, the slot under them a
// model of its own: each slot taken out is read a few times, and the file
// is indexed twice in all (as read, then once the removals are put back)
// and its bytes moved at most once. Taken out one at a time, each removal
// indexed the file again (50 million headers), and each search for the
// highest slot read every slot removed before it (50 million reads).
TEST(Unregistration, OfManySlotsCostsTheFileOnce) {
  constexpr int kOthers = 100, kSlots = 10000;
  std::string kept = "[DEFINES]\r\nNumOfInstr=10100\r\n";
  for (int n = 1; n <= kOthers; ++n)
    kept += Slot(n, ("KV" + std::to_string(n)).c_str(), "kv.dll");
  std::string configuration = kept;
  for (int n = kOthers + 1; n <= kOthers + kSlots; ++n)
    configuration += Slot(n, "NEWMODEL", "new.dll");
  FrameworkRoot framework;
  framework.Write(configuration, "[INSTR]\r\nModelCode=NEWMODEL\r\n"
                                 "Description=Korveld NEWMODEL\r\n"
                                 "Driver=new.dll\r\n");
  std::string root = framework.root.string() + "/";
  runOptions.root = root.c_str();

  profile::RunState::Work before = profile::TheRun().work();
  BeginProfileTransaction();
  EXPECT_EQ(UnregisterInstrument(framework.description.c_str(), "NEWMODEL"),
            kDone);
  EndProfileTransaction();
  profile::RunState::Work work = profile::TheRun().work();
  runOptions.root = nullptr;

  std::string expected = kept;
  expected.replace(expected.find("=10100"), 6, "=100");
  EXPECT_EQ(ReadBytes(framework.configuration).value_or("<none>"), expected);
  std::size_t headers = 1 + kOthers + kSlots;
  std::size_t indexed = work.sectionsIndexed - before.sectionsIndexed;
  std::size_t probes = work.probes - before.probes;
  std::size_t lines = work.linesLookedAt - before.linesLookedAt;
  std::printf("headers indexed: %zu, probes: %zu, lines looked at: %zu, "
              "bytes moved: %zu, for %zu headers and %zu bytes\n",
              indexed, probes, lines, work.bytesMoved - before.bytesMoved,
              headers, configuration.size());
  // The description's one header, and the configuration's twice.
  EXPECT_LE(indexed, 1 + 2 * headers);
  EXPECT_LE(work.bytesMoved - before.bytesMoved, configuration.size());
  EXPECT_LE(probes, 32 * headers);
  EXPECT_LE(lines, 32 * headers);
}

} // namespace
