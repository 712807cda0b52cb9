// Where a registration's time goes, call by call: the tool's run in this
// process (the model code read from the description, then
// RegisterInstrument, in one transaction, as main.cpp runs it) on a copy of
// a configuration written right before it, with every call of the
// backend's table counted and timed.
//
//   call_profile DIR SLOTS [REPETITIONS] [--trace]
//
// DIR is a scratch directory, in the system's own form and ending with its
// separator; it becomes VXIPNPPATH. Prints, for each call, how often one
// run made it and the time spent in it, from the median run, beside the
// run's whole time; --trace prints the median run's calls in order too.
// Built for both systems: under Wine it shows what each call of the
// Windows backend costs there.
#ifdef _WIN32
#include <windows.h>

#include "win/system_calls.h"
#else
#include <cerrno>
#include <cstdlib>

#include "posix/system_calls.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "RegisterInstrument.h"
#include "operations.h"
#include "support/large_configuration.h"

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Table = win::SystemCalls;
Table &Current() {
  return win::sys;
}
Table RealCalls() {
  return win::RealSystemCalls();
}
void SetRoot(const std::string &root) {
  SetEnvironmentVariableA("VXIPNPPATH", root.c_str());
}
// What a call left for its caller to read, kept across the bookkeeping.
struct KeptError {
  DWORD error = GetLastError();
  ~KeptError() { SetLastError(error); }
};
#else
using Table = posix::SystemCalls;
Table &Current() {
  return posix::sys;
}
Table RealCalls() {
  return posix::RealSystemCalls();
}
void SetRoot(const std::string &root) {
  setenv("VXIPNPPATH", root.c_str(), 1);
}
struct KeptError {
  int error = errno;
  ~KeptError() { errno = error; }
};
#endif

struct Call {
  const char *name;
  double seconds;
};
std::vector<Call> calls; // of the run under way, in order
const Table real = RealCalls();

void Note(const char *name, Clock::time_point start) {
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  KeptError kept;
  calls.push_back({name, seconds});
}

// The real table, every call timed.
Table Timed() {
  Table table = real;
  Table::ForEach([&table](auto call) {
    using Of = decltype(call);
    table.*Of::member = [](auto... arguments) {
      const auto &original = real.*Of::member;
      using Result = decltype(original(arguments...));
      Clock::time_point start = Clock::now();
      if constexpr (std::is_void_v<Result>) {
        original(arguments...);
        Note(original.name, start);
      } else {
        Result result = original(arguments...);
        Note(original.name, start);
        return result;
      }
    };
  });
  return table;
}

bool WriteWhole(const std::string &path, const std::string &bytes) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return false;
  bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

struct Run {
  double seconds;
  std::vector<Call> calls;
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: call_profile DIR SLOTS [REPETITIONS] [--trace]\n");
    return 2;
  }
  std::string root = argv[1];
  long slots = std::atol(argv[2]);
  int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  bool trace = argc > 4 && std::strcmp(argv[4], "--trace") == 0;
#ifdef _WIN32
  const std::string s = "\\";
#else
  const std::string s = "/";
#endif
  std::string description = root + "instr.ini";
  std::string file = root + "WINNT" + s + "KORVELD" + s + "durivor.ini";
  std::string configuration =
      "[DEFINES]\r\nNumOfInstr=" + std::to_string(slots) + "\r\n" +
      testing_support::SlotLines(slots);
  if (!WriteWhole(description, testing_support::kNewModelDescription)) {
    std::fprintf(stderr, "cannot write %s\n", description.c_str());
    return 1;
  }
  SetRoot(root);

  std::vector<Run> runs;
  char model[256];
  for (int r = 0; r < repetitions; ++r) {
    if (!WriteWhole(file, configuration)) {
      std::fprintf(stderr, "cannot write %s (its directories must exist)\n",
                   file.c_str());
      return 1;
    }
    calls.clear();
    calls.reserve(4096);
    Current() = Timed();
    Clock::time_point start = Clock::now();
    instreg::BeginProfileTransaction();
    instreg::GetPrivateProfileStringA("INSTR", "ModelCode", "", model,
                                      sizeof model, description.c_str());
    int status = RegisterInstrument(description.c_str(), model);
    instreg::EndProfileTransaction();
    double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    Current() = real;
    if (status != 0) {
      std::fprintf(stderr, "the registration failed with status %d\n", status);
      return 1;
    }
    runs.push_back({seconds, calls});
  }
  std::sort(runs.begin(), runs.end(),
            [](const Run &a, const Run &b) { return a.seconds < b.seconds; });
  const Run &median = runs[runs.size() / 2];

  struct Total {
    int count = 0;
    double seconds = 0;
  };
  std::map<std::string, Total> totals;
  double inCalls = 0;
  for (const Call &call : median.calls) {
    Total &total = totals[call.name];
    ++total.count;
    total.seconds += call.seconds;
    inCalls += call.seconds;
  }
  std::vector<std::pair<std::string, Total>> rows(totals.begin(), totals.end());
  std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return a.second.seconds > b.second.seconds;
  });
  std::printf("%ld slots, the median of %d runs: %.3f ms, %.3f ms of it in "
              "%zu calls\n",
              slots, repetitions, median.seconds * 1e3, inCalls * 1e3,
              median.calls.size());
  std::printf("%-32s %6s %10s %10s\n", "call", "count", "ms", "us each");
  for (const auto &[name, total] : rows)
    std::printf("%-32s %6d %10.3f %10.1f\n", name.c_str(), total.count,
                total.seconds * 1e3, total.seconds * 1e6 / total.count);
  if (trace) {
    std::printf("\nin order:\n");
    for (const Call &call : median.calls)
      std::printf("%-32s %10.1f us\n", call.name, call.seconds * 1e6);
  }
  return 0;
}
