// What a registration costs as the configuration grows.
//
//   registration_bench --tool=PATH [--floor=PATH] [--windows-tool=PATH]
//                      [--system-tool=PATH]
//                      [--windows-floor=PATH] [--wine=PATH]
//                      [--sizes=10,100,...] [--wine-up-to=N]
//                      [--repetitions=N] [--out=DIR]
//                      [--early-slots=N] [--comment-bytes=N]
//                      [--window-sections=N,...]
//
// For each size it builds a configuration of that many slots (ModelCode and
// four attributes each, CRLF) and a description of a new model with five
// attributes, and times, as the median of the repetitions:
//   - the tool as a user runs it (a process), with its peak resident set, on
//     a file just written, and on one written more than 3 s before the run
//     (settled), whose times tell its versions apart: the common case of a
//     configuration, read once;
//   - RegisterInstrument called in this process, in one transaction as the
//     tool runs it;
//   - the floor: reading the file once into a buffer of its size and the
//     slot's that nothing fills first, and replacing it once with that
//     buffer, the crash-safe way (temporary file, fsync, rename, and the
//     directory flushed; floor/least_registration.h), with --floor as a
//     program of its own (registration_floor), which starts as the tool
//     does, on a file just written and on a settled one (a file long
//     written is no longer in the processor's caches, and is slower to
//     read), and in this process;
//   - with --windows-tool, the Windows build (instreg.exe, the project's
//     layer) under Wine, and with --windows-floor the floor there: a Windows
//     program that starts, reads the file once and replaces it once
//     (temporary file, FlushFileBuffers, MoveFileExA);
//   - with --system-tool, the same sources built on the system's own profile
//     API (instreg_system.exe) under Wine, up to 10,000 slots;
//   - the tool on a crowded file just written, beside the plain one: as many
//     sections of the same shape, all but the first ten slots named to
//     crowd the table of section names as it was hashed before its lookups
//     were bounded (tests/support/crowded_names.h), which made a read of
//     such a file quadratic in its size.
// Then the tool on inputs crafted to be slow, each beside its plain twin:
//   - a description of 300 keys registered into an emptied slot near the
//     start of a configuration of --early-slots slots (100,000: 13 MB),
//     beside the same into its last slot;
//   - a description of --comment-bytes bytes of comment lines (100 MB)
//     before its 300 keys, beside the same with the keys first;
//   - configurations of --window-sections sections (100,000 and
//     1,000,000) all but ten named to fall into one window of 64 buckets of
//     the table of section names as the index hashed them before its hash
//     had a key, beside the same with plain names.
// Under Wine, the system's API is measured once from 10,000 slots on (it
// takes minutes there), and nothing beyond --wine-up-to slots (100,000).
// It prints the table, writes bench.csv to DIR and, where gnuplot is
// installed, bench.png.
//
// A program of its own rather than Google Benchmark: each figure is a whole
// process or a whole file replacement, measured once per repetition on a
// freshly restored file, and peak memory has to come from a child process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RegisterInstrument.h"
#include "floor/least_registration.h"
#include "platform.h"
#include "support/crowded_names.h"
#include "support/large_configuration.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string tool;
  std::string floor;
  std::string windowsTool;
  std::string systemTool;
  std::string windowsFloor;
  std::string wine;
  std::vector<long> sizes = {10, 100, 1000, 10000, 100000, 1000000};
  int repetitions = 5;
  std::string out = ".";
  long systemUpTo = 10000; // beyond this the system's API takes minutes
  long systemOnceFrom = 10000;
  long wineUpTo = 100000;
  long earlySlots = 100000;
  long commentBytes = 100000000;
  std::vector<long> windowSections = {100000, 1000000};
};

std::string Configuration(long slots) {
  return "[DEFINES]\r\nNumOfInstr=" + std::to_string(slots) + "\r\n" +
         testing_support::SlotLines(slots);
}

// Slots INSTR1 to INSTR10, and sections of the same shape for the other
// slots, named to crowd the table: the registration takes slot 11.
std::string CrowdedConfiguration(long slots) {
  constexpr long kSlots = 10;
  std::string text = "[DEFINES]\r\nNumOfInstr=10\r\n" +
                     testing_support::SlotLines(std::min(slots, kSlots));
  if (slots <= kSlots)
    return text;
  std::size_t sections = std::size_t(slots) + 1;
  char lines[512];
  long n = kSlots;
  for (const std::string &name : testing_support::CrowdingNames(
           sections - 1 - kSlots, testing_support::BucketsFor(sections))) {
    ++n;
    std::snprintf(lines, sizeof lines,
                  "[%s]\r\nModelCode=KV%06ld\r\n"
                  "Description=Korveld model %ld\r\n"
                  "Manufacturer=Korveld\r\nDriver=kv%06ld_64.dll\r\n"
                  "Interface=GPIB\r\n",
                  name.c_str(), n, n, n);
    text += lines;
  }
  return text;
}

// A new file each time, as a fresh configuration would be.
void WriteFile(const fs::path &path, const std::string &bytes) {
  fs::remove(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct ProcessRun {
  double seconds;
  long peakKiB;
  int status;
};

ProcessRun Spawn(const std::vector<std::string> &argv,
                 const std::string &root) {
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string &arg : argv)
    pointers.push_back(const_cast<char *>(arg.c_str()));
  pointers.push_back(nullptr);
  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    setenv("VXIPNPPATH", root.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  return {Seconds(Clock::now() - start), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A child's peak resident set counts the memory of the process it was
// forked from, so the tool is started by a small process forked before the
// benchmark holds any configuration: requests and answers go over pipes.
int toSpawner = -1;
int fromSpawner = -1;

void StartSpawner() {
  int requests[2], answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  if (fork() == 0) {
    close(requests[1]);
    close(answers[0]);
    FILE *in = fdopen(requests[0], "r");
    for (;;) {
      std::vector<std::string> fields;
      std::string field;
      int c;
      while ((c = std::fgetc(in)) != EOF && c != '\n') {
        if (c == '\0') {
          fields.push_back(field);
          field.clear();
        } else {
          field += char(c);
        }
      }
      if (c == EOF)
        _exit(0);
      std::string root = fields.back();
      fields.pop_back();
      ProcessRun run = Spawn(fields, root);
      if (write(answers[1], &run, sizeof run) != ssize_t(sizeof run))
        _exit(1);
    }
  }
  close(requests[0]);
  close(answers[1]);
  toSpawner = requests[1];
  fromSpawner = answers[0];
}

ProcessRun RunProcess(const std::vector<std::string> &argv,
                      const std::string &root) {
  std::string request;
  for (const std::string &arg : argv)
    request += arg + '\0';
  request += root + '\0' + '\n';
  ProcessRun run{};
  if (write(toSpawner, request.data(), request.size()) !=
          ssize_t(request.size()) ||
      read(fromSpawner, &run, sizeof run) != ssize_t(sizeof run)) {
    std::perror("spawner");
    std::exit(1);
  }
  return run;
}

// The floor in this process: see floor/least_registration.h.
double Floor(const fs::path &file, long slots) {
  Clock::time_point start = Clock::now();
  if (const char *failed = bench::LeastRegistration(
          file.string(), testing_support::RegisteredSlotLines(slots + 1))) {
    std::perror((std::string("floor: ") + failed).c_str());
    std::exit(1);
  }
  return Seconds(Clock::now() - start);
}

std::string WindowsPath(const fs::path &path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

struct Row {
  long slots;
  std::uintmax_t bytes;
  double process;
  double settled; // the tool on a file older than the racy window
  double inProcess;
  double floor;        // the floor as a program; 0 when not measured
  double settledFloor; // the floor on such a file; 0 when not measured
  double floorInProcess;
  double win;      // the Windows build under Wine; 0 when not measured
  double winFloor; // the floor under Wine; 0 when not measured
  double sys;      // the system's API under Wine; 0 when not measured
  long peakKiB;
  double crowded; // the tool on the crowded file of as many slots
};

// One run of a Windows program under Wine on a fresh copy of the
// configuration: a registration, or with arguments the floor's.
double UnderWine(const Options &options, const std::string &exe,
                 const fs::path &file, const std::string &configuration,
                 const fs::path &dir, const fs::path &description,
                 std::vector<std::string> arguments = {}) {
  WriteFile(file, configuration);
  if (arguments.empty())
    arguments = {WindowsPath(description)};
  std::vector<std::string> argv = {options.wine, exe};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessRun run = RunProcess(argv, WindowsPath(dir) + "\\");
  if (run.status != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", exe.c_str(), run.status);
    std::exit(1);
  }
  return run.seconds;
}

// One run of the floor program on file, a configuration of slots slots.
double RunFloor(const Options &options, const fs::path &file, long slots,
                const std::string &root) {
  ProcessRun run = RunProcess(
      {options.floor, file.string(), std::to_string(slots + 1)}, root);
  if (run.status != 0) {
    std::fprintf(stderr, "the floor failed with status %d\n", run.status);
    std::exit(1);
  }
  return run.seconds;
}

Row Measure(const Options &options, long slots, const fs::path &dir) {
  fs::path korveld = dir / "WINNT/KORVELD";
  fs::create_directories(korveld);
  fs::path file = korveld / "durivor.ini";
  fs::path description = dir / "instr.ini";
  WriteFile(description, testing_support::kNewModelDescription);
  std::string configuration = Configuration(slots);
  std::string root = dir.string() + "/";

  std::string crowdedConfiguration = CrowdedConfiguration(slots);
  Row row{slots, configuration.size(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<double> process, settled, inProcess, floor, settledFloor,
      floorInProcess, win, winFloor, sys, crowded;

  // A copy for each repetition, all written first and then left alone for
  // longer than the window in which a file's times cannot tell its
  // versions apart; and one for the floor beside each, which is timed on
  // a file as long out of the caches as the tool's.
  std::vector<fs::path> settledRoots;
  for (int r = 0; r < options.repetitions; ++r) {
    fs::path settledRoot = dir / ("settled" + std::to_string(r));
    fs::create_directories(settledRoot / "WINNT/KORVELD");
    WriteFile(settledRoot / "WINNT/KORVELD/durivor.ini", configuration);
    WriteFile(settledRoot / "floor.ini", configuration);
    settledRoots.push_back(settledRoot);
  }
  // On disk already, as a configuration that has stood a while is: else the
  // first run's fsync would flush the other copies too (ext4 commits all
  // data written before it in one journal transaction).
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  for (const fs::path &settledRoot : settledRoots) {
    ProcessRun run = RunProcess({options.tool, description.string()},
                                settledRoot.string() + "/");
    if (run.status != 0) {
      std::fprintf(stderr, "instreg failed with status %d\n", run.status);
      std::exit(1);
    }
    settled.push_back(run.seconds);
    if (!options.floor.empty())
      settledFloor.push_back(
          RunFloor(options, settledRoot / "floor.ini", slots, root));
    fs::remove_all(settledRoot);
  }
  for (int r = 0; r < options.repetitions; ++r) {
    WriteFile(file, configuration);
    ProcessRun run = RunProcess({options.tool, description.string()}, root);
    if (run.status != 0) {
      std::fprintf(stderr, "instreg failed with status %d\n", run.status);
      std::exit(1);
    }
    process.push_back(run.seconds);
    row.peakKiB = std::max(row.peakKiB, run.peakKiB);

    WriteFile(file, crowdedConfiguration);
    run = RunProcess({options.tool, description.string()}, root);
    if (run.status != 0) {
      std::fprintf(stderr,
                   "instreg failed with status %d on the crowded file\n",
                   run.status);
      std::exit(1);
    }
    crowded.push_back(run.seconds);

    WriteFile(file, configuration);
    setenv("VXIPNPPATH", root.c_str(), 1);
    Clock::time_point start = Clock::now();
    BeginProfileTransaction();
    int status = RegisterInstrument(description.c_str(), "NEWMODEL");
    EndProfileTransaction();
    if (status != 0)
      std::exit(1);
    inProcess.push_back(Seconds(Clock::now() - start));

    WriteFile(file, configuration);
    floorInProcess.push_back(Floor(file, slots));
    if (!options.floor.empty()) {
      WriteFile(file, configuration);
      floor.push_back(RunFloor(options, file, slots, root));
    }

    bool wine = slots <= options.wineUpTo;
    if (!options.windowsTool.empty() && wine)
      win.push_back(UnderWine(options, options.windowsTool, file, configuration,
                              dir, description));
    if (!options.windowsFloor.empty() && wine)
      winFloor.push_back(UnderWine(
          options, options.windowsFloor, file, configuration, dir, description,
          {WindowsPath(file), std::to_string(slots + 1)}));
    bool once = slots < options.systemOnceFrom || r == 0;
    if (!options.systemTool.empty() && wine && once &&
        slots <= options.systemUpTo)
      sys.push_back(UnderWine(options, options.systemTool, file, configuration,
                              dir, description));
  }
  row.process = Median(process);
  row.settled = Median(settled);
  row.inProcess = Median(inProcess);
  row.floor = floor.empty() ? 0 : Median(floor);
  row.settledFloor = settledFloor.empty() ? 0 : Median(settledFloor);
  row.floorInProcess = Median(floorInProcess);
  row.win = win.empty() ? 0 : Median(win);
  row.winFloor = winFloor.empty() ? 0 : Median(winFloor);
  row.sys = sys.empty() ? 0 : Median(sys);
  row.crowded = Median(crowded);
  return row;
}

// The crafted inputs, each beside its plain twin.

// A description of 300 keys: ModelCode and 299 attributes of two-letter
// names, which the tool's list of key names holds.
std::string DescriptionKeys() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string keys = "ModelCode=NEWMODEL\r\n";
  char line[64];
  for (int k = 0; k < 299; ++k) {
    std::snprintf(line, sizeof line, "%c%c=attribute %d of the new model\r\n",
                  kLetters[k / 36], kLetters[k % 36], k);
    keys += line;
  }
  return keys;
}

// Comment lines of 80 bytes, at least bytes of them.
std::string CommentLines(long bytes) {
  const std::string line =
      "; a comment line of a description, as a long history of its changes "
      "holds it\r\n";
  std::string text;
  text.reserve(std::size_t(bytes) + line.size());
  while (text.size() < std::size_t(bytes))
    text += line;
  return text;
}

// A configuration of slots slots, slot `emptied` among them with its header
// and no key: the first free slot, where a registration goes.
std::string EmptiedSlotConfiguration(long slots, long emptied) {
  std::string text = Configuration(slots);
  std::string header = "[INSTR" + std::to_string(emptied) + "]\r\n";
  std::size_t at = text.find(header) + header.size();
  std::size_t next = text.find("\r\n[", at);
  text.erase(at, next == std::string::npos ? std::string::npos : next + 2 - at);
  return text;
}

// count names "C" and 11 digits, of the least numbers whose hash as the
// index made it before it had a key (testing_support::CrowdedHash) falls
// into buckets 0 to 63 of a table of that many buckets: about one number
// in buckets / 64, so that for a million names the search tries tens of
// billions, over several threads, a chunk of numbers at a time.
std::vector<std::string> WindowNames(std::size_t count, std::size_t buckets) {
  constexpr std::uint64_t kChunk = 20000000; // a multiple of 10
  constexpr std::uint64_t kPrime = 1099511628211u;
  const std::uint64_t mask = buckets - 1;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> enough{false};
  std::mutex lock;
  std::map<std::uint64_t, std::vector<std::uint64_t>> chunks;
  auto search = [&]() {
    for (std::uint64_t chunk; !enough && (chunk = next++) < 5000;) {
      std::vector<std::uint64_t> found;
      std::uint64_t first = chunk * kChunk;
      // The FNV-1a states after "c" (folded) and each of the first ten
      // digits; the last digit is tried in the loop.
      char digits[11];
      std::uint64_t value = first;
      for (int i = 10; i >= 0; --i, value /= 10)
        digits[i] = char('0' + value % 10);
      std::uint64_t state[11];
      state[0] = (14695981039346656037u ^ std::uint64_t('c')) * kPrime;
      for (int i = 0; i < 10; ++i)
        state[i + 1] = (state[i] ^ std::uint64_t(digits[i])) * kPrime;
      for (std::uint64_t tens = 0; tens < kChunk; tens += 10) {
        for (std::uint64_t d = 0; d < 10; ++d) {
          std::uint64_t hash = (state[10] ^ ('0' + d)) * kPrime;
          hash ^= hash >> 33;
          hash *= 0xff51afd7ed558ccdu;
          hash ^= hash >> 33;
          if ((hash & 0xFFFFFFFFu & mask) < 64)
            found.push_back(first + tens + d);
        }
        int i = 9;
        while (digits[i] == '9')
          digits[i--] = '0';
        ++digits[i];
        for (; i < 10; ++i)
          state[i + 1] = (state[i] ^ std::uint64_t(digits[i])) * kPrime;
      }
      std::lock_guard<std::mutex> held(lock);
      chunks[chunk] = std::move(found);
      // Enough once the chunks from the first on, none missing, hold them.
      std::size_t total = 0;
      std::uint64_t expected = 0;
      for (const auto &[number, numbers] : chunks) {
        if (number != expected++)
          break;
        total += numbers.size();
      }
      if (total >= count)
        enough = true;
    }
  };
  unsigned workers =
      std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t)
    threads.emplace_back(search);
  for (std::thread &thread : threads)
    thread.join();
  std::vector<std::string> names;
  char name[32];
  for (const auto &[number, numbers] : chunks)
    for (std::uint64_t n : numbers) {
      if (names.size() == count)
        break;
      std::snprintf(name, sizeof name, "C%011llu", (unsigned long long)n);
      names.push_back(name);
      if ((testing_support::CrowdedHash(name) & mask) >= 64) {
        std::fprintf(stderr, "%s is not in the window\n", name);
        std::exit(1);
      }
    }
  if (names.size() < count) {
    std::fprintf(stderr, "too few names in the window\n");
    std::exit(1);
  }
  return names;
}

// Slots INSTR1 to INSTR10 and a section of the same shape under each name:
// the registration takes slot 11.
std::string NamedSectionsConfiguration(const std::vector<std::string> &names) {
  std::string text =
      "[DEFINES]\r\nNumOfInstr=10\r\n" + testing_support::SlotLines(10);
  text.reserve(text.size() + names.size() * 150);
  char lines[512];
  long n = 10;
  for (const std::string &name : names) {
    ++n;
    std::snprintf(lines, sizeof lines,
                  "[%s]\r\nModelCode=KV%07ld\r\n"
                  "Description=Korveld model %ld\r\n"
                  "Manufacturer=Korveld\r\nDriver=kv%07ld_64.dll\r\n"
                  "Interface=GPIB\r\n",
                  name.c_str(), n, n, n);
    text += lines;
  }
  return text;
}

// The same number of names as WindowNames gives, of the same length, in
// order: "P" and 11 digits.
std::vector<std::string> PlainNames(std::size_t count) {
  std::vector<std::string> names;
  char name[32];
  for (std::size_t n = 0; n < count; ++n) {
    std::snprintf(name, sizeof name, "P%011zu", n);
    names.push_back(name);
  }
  return names;
}

struct Twins {
  std::string crafted; // what the crafted input is
  std::string plain;   // and its twin
  double seconds;      // the tool on the crafted input, median
  double twinSeconds;  // on its twin
  double goal;         // the most the ratio should be
};

// The tool on a crafted configuration and description and on their twins,
// in turn, each on a file just written, as the median of the repetitions.
Twins TimeTwins(const Options &options, const fs::path &dir, Twins twins,
                const std::string &configuration,
                const std::string &description,
                const std::string &twinConfiguration,
                const std::string &twinDescription) {
  fs::path korveld = dir / "WINNT/KORVELD";
  fs::create_directories(korveld);
  fs::path file = korveld / "durivor.ini";
  fs::path source = dir / "crafted.ini";
  std::vector<double> crafted, plain;
  auto run = [&](const std::string &bytes, const std::string &text,
                 std::vector<double> *times) {
    WriteFile(source, text);
    WriteFile(file, bytes);
    ProcessRun run =
        RunProcess({options.tool, source.string()}, dir.string() + "/");
    if (run.status != 0) {
      std::fprintf(stderr, "instreg failed with status %d on %s\n", run.status,
                   twins.crafted.c_str());
      std::exit(1);
    }
    times->push_back(run.seconds);
  };
  for (int r = 0; r < options.repetitions; ++r) {
    run(configuration, description, &crafted);
    run(twinConfiguration, twinDescription, &plain);
  }
  fs::remove(source);
  twins.seconds = Median(crafted);
  twins.twinSeconds = Median(plain);
  return twins;
}

std::vector<Twins> MeasureCrafted(const Options &options, const fs::path &dir) {
  std::vector<Twins> rows;
  const std::string keys = DescriptionKeys();
  const std::string description = "[INSTR]\r\n" + keys;
  if (options.earlySlots >= 2) {
    long slots = options.earlySlots;
    std::string early = EmptiedSlotConfiguration(slots, 2);
    char what[128];
    std::snprintf(what, sizeof what,
                  "300 keys into slot 2 of %ld slots (%.1f MB)", slots,
                  double(early.size()) / 1e6);
    rows.push_back(TimeTwins(
        options, dir, {what, "into its last slot", 0, 0, 2.0}, early,
        description, EmptiedSlotConfiguration(slots, slots), description));
    std::fprintf(stderr, "measured the early slot\n");
  }
  if (options.commentBytes > 0) {
    std::string comments = CommentLines(options.commentBytes);
    char what[128];
    std::snprintf(what, sizeof what, "%.1f MB of comments before 300 keys",
                  double(comments.size()) / 1e6);
    std::string configuration = Configuration(10);
    rows.push_back(TimeTwins(options, dir, {what, "the keys first", 0, 0, 2.0},
                             configuration, "[INSTR]\r\n" + comments + keys,
                             configuration, "[INSTR]\r\n" + keys + comments));
    std::fprintf(stderr, "measured the comments\n");
  }
  for (long sections : options.windowSections) {
    if (sections <= 10)
      continue;
    std::size_t count = std::size_t(sections) - 10;
    std::size_t buckets =
        testing_support::BucketsFor(std::size_t(sections) + 1);
    std::vector<std::string> names = WindowNames(count, buckets);
    char what[128];
    std::snprintf(what, sizeof what, "%ld sections in 64 of %zu buckets",
                  sections, buckets);
    std::string twin = NamedSectionsConfiguration(PlainNames(count));
    rows.push_back(TimeTwins(options, dir, {what, "plain names", 0, 0, 1.5},
                             NamedSectionsConfiguration(names),
                             testing_support::kNewModelDescription, twin,
                             testing_support::kNewModelDescription));
    std::fprintf(stderr, "measured %ld crowded sections\n", sections);
  }
  return rows;
}

std::vector<long> ParseSizes(const std::string &text) {
  std::vector<long> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    sizes.push_back(std::stol(item));
  return sizes;
}

// A figure under Wine, or "-" when not measured.
std::string Figure(double seconds, const char *format) {
  if (seconds <= 0)
    return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

// A ratio of two figures, or "-" when either was not measured.
std::string Ratio(double over, double under) {
  return over > 0 && under > 0 ? Figure(over / under, "%.2f") : "-";
}

void PrintTable(const std::vector<Row> &rows) {
  std::printf("%9s %11s %10s %10s %8s %10s %10s %8s %10s %10s %8s %9s %7s "
              "%10s %8s\n",
              "slots", "file bytes", "instreg s", "floor s", "x floor",
              "settled s", "floor s", "x floor", "in-proc s", "floor s",
              "x floor", "peak MiB", "x file", "crowded s", "x plain");
  for (const Row &row : rows)
    std::printf("%9ld %11ju %10.4f %10s %8s %10.4f %10s %8s %10.4f %10.4f "
                "%8.2f %9.1f %7.2f %10.4f %8.2f\n",
                row.slots, row.bytes, row.process,
                Figure(row.floor, "%.4f").c_str(),
                Ratio(row.process, row.floor).c_str(), row.settled,
                Figure(row.settledFloor, "%.4f").c_str(),
                Ratio(row.settled, row.settledFloor).c_str(), row.inProcess,
                row.floorInProcess, row.inProcess / row.floorInProcess,
                double(row.peakKiB) / 1024.0,
                double(row.peakKiB) * 1024.0 / double(row.bytes), row.crowded,
                row.crowded / row.process);
  bool wine = std::any_of(rows.begin(), rows.end(), [](const Row &row) {
    return row.win > 0 || row.winFloor > 0 || row.sys > 0;
  });
  if (!wine)
    return;
  std::printf("\nunder Wine:\n%9s %11s %10s %10s %8s %10s %8s\n", "slots",
              "file bytes", "win s", "floor s", "x floor", "sys s", "sys/win");
  for (const Row &row : rows)
    if (row.win > 0 || row.winFloor > 0 || row.sys > 0)
      std::printf(
          "%9ld %11ju %10s %10s %8s %10s %8s\n", row.slots, row.bytes,
          Figure(row.win, "%.4f").c_str(), Figure(row.winFloor, "%.4f").c_str(),
          Ratio(row.win, row.winFloor).c_str(), Figure(row.sys, "%.4f").c_str(),
          Ratio(row.sys, row.win).c_str());
}

void PrintCrafted(const std::vector<Twins> &crafted) {
  if (crafted.empty())
    return;
  std::printf("\ncrafted inputs, the tool on a file just written:\n"
              "%-46s %9s  %-20s %9s %8s\n",
              "input", "s", "beside", "s", "x twin");
  for (const Twins &twins : crafted)
    std::printf("%-46s %9.4f  %-20s %9.4f %8.2f\n", twins.crafted.c_str(),
                twins.seconds, twins.plain.c_str(), twins.twinSeconds,
                twins.seconds / twins.twinSeconds);
}

// One line of ratios, one for each size that has both figures.
void PrintRatios(const char *what, const std::vector<Row> &rows,
                 double Row::*over, double Row::*under, double goal) {
  std::string line;
  for (const Row &row : rows)
    if (row.*over > 0 && row.*under > 0)
      line += "  " + std::to_string(row.slots) + ": " +
              Ratio(row.*over, row.*under);
  if (!line.empty())
    std::printf("  %-34s%s (at most %.2f)\n", what, line.c_str(), goal);
}

void PrintTargets(const std::vector<Row> &rows,
                  const std::vector<Twins> &crafted) {
  std::printf("\ntargets:\n");
  PrintRatios("tool x floor, just written", rows, &Row::process, &Row::floor,
              1.25);
  PrintRatios("tool x floor, settled", rows, &Row::settled, &Row::settledFloor,
              1.15);
  PrintRatios("tool x floor, in-process", rows, &Row::inProcess,
              &Row::floorInProcess, 1.5);
  PrintRatios("Windows build x floor under Wine", rows, &Row::win,
              &Row::winFloor, 1.25);
  for (const Twins &twins : crafted)
    std::printf("  %s x %s: %.2f (at most %.2f)\n", twins.crafted.c_str(),
                twins.plain.c_str(), twins.seconds / twins.twinSeconds,
                twins.goal);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Row &from = rows[i - 1], &to = rows[i];
    if (from.slots < 1000 || to.slots != from.slots * 10)
      continue;
    std::printf("  linear   %7ld -> %7ld slots: time x%.2f (at most 12)\n",
                from.slots, to.slots, to.process / from.process);
    if (from.win > 0 && to.win > 0)
      std::printf("  linear   %7ld -> %7ld slots: Windows build x%.2f (at "
                  "most 12)\n",
                  from.slots, to.slots, to.win / from.win);
  }
  for (const Row &row : rows) {
    double limit = 4.0 * double(row.bytes) / 1048576.0 + 4.0;
    std::printf("  memory   %7ld slots: %.1f MiB peak (at most %.1f)\n",
                row.slots, double(row.peakKiB) / 1024.0, limit);
  }
}

fs::path WriteCsv(const Options &options, const std::vector<Row> &rows) {
  fs::create_directories(options.out);
  fs::path csv = fs::path(options.out) / "bench.csv";
  std::ofstream out(csv);
  out << "slots,file_bytes,process_s,in_process_s,floor_s,win_s,"
         "win_floor_s,sys_s,peak_kib,floor_in_process_s,settled_s,"
         "settled_floor_s,crowded_s\n";
  for (const Row &row : rows)
    out << row.slots << ',' << row.bytes << ',' << row.process << ','
        << row.inProcess << ',' << row.floor << ',' << row.win << ','
        << row.winFloor << ',' << row.sys << ',' << row.peakKiB << ','
        << row.floorInProcess << ',' << row.settled << ',' << row.settledFloor
        << ',' << row.crowded << '\n';
  return csv;
}

// Time against slots, both axes logarithmic; a figure not measured (0) is
// left out of its curve.
void Plot(const Options &options, const std::vector<Row> &rows,
          const fs::path &csv) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0 || rows.size() < 2)
    return;
  fs::path png = fs::path(options.out) / "bench.png";
  fs::path script = fs::path(options.out) / "bench.gp";
  std::ofstream gp(script);
  gp << "set terminal pngcairo size 800,560\n"
     << "set output '" << png.string() << "'\n"
     << "set datafile separator ','\n"
     << "set logscale xy\nset key top left\n"
     << "set xlabel 'slots'\nset ylabel 'seconds per registration'\n"
     << "set grid\n"
     << "plot '" << csv.string()
     << "' every ::1 using 1:3 with linespoints title 'instreg (process)', "
     << "'' every ::1 using 1:($5 > 0 ? $5 : 1/0) with linespoints title "
        "'floor: a program that reads once and replaces once, crash-safe'";
  auto any = [&](double Row::*figure) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const Row &r) { return r.*figure > 0; });
  };
  if (any(&Row::win))
    gp << ", '' every ::1 using 1:($6 > 0 ? $6 : 1/0) with linespoints "
          "title 'instreg.exe under Wine (the project''s layer)'";
  if (any(&Row::winFloor))
    gp << ", '' every ::1 using 1:($7 > 0 ? $7 : 1/0) with linespoints "
          "title 'floor under Wine (a Windows program)'";
  if (any(&Row::sys))
    gp << ", '' every ::1 using 1:($8 > 0 ? $8 : 1/0) with linespoints "
          "title 'under Wine on the system''s profile API'";
  gp << "\n";
  gp.close();
  if (std::system(("gnuplot '" + script.string() + "'").c_str()) == 0)
    std::printf("plot: %s\n", png.c_str());
}

void Report(const Options &options, const std::vector<Row> &rows,
            const std::vector<Twins> &crafted) {
  PrintTable(rows);
  PrintCrafted(crafted);
  PrintTargets(rows, crafted);
  fs::path csv = WriteCsv(options, rows);
  std::printf("\nfigures: %s\n", csv.c_str());
  Plot(options, rows, csv);
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char *name) -> const char * {
      std::size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    if (const char *v = value("--tool="))
      options.tool = v;
    else if (const char *v = value("--floor="))
      options.floor = v;
    else if (const char *v = value("--windows-tool="))
      options.windowsTool = v;
    else if (const char *v = value("--system-tool="))
      options.systemTool = v;
    else if (const char *v = value("--windows-floor="))
      options.windowsFloor = v;
    else if (const char *v = value("--wine-up-to="))
      options.wineUpTo = std::atol(v);
    else if (const char *v = value("--wine="))
      options.wine = v;
    else if (const char *v = value("--sizes="))
      options.sizes = ParseSizes(v);
    else if (const char *v = value("--repetitions="))
      options.repetitions = std::max(1, std::atoi(v));
    else if (const char *v = value("--out="))
      options.out = v;
    else if (const char *v = value("--early-slots="))
      options.earlySlots = std::atol(v);
    else if (const char *v = value("--comment-bytes="))
      options.commentBytes = std::atol(v);
    else if (const char *v = value("--window-sections="))
      options.windowSections = ParseSizes(v);
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (options.tool.empty() ||
      ((!options.windowsTool.empty() || !options.systemTool.empty() ||
        !options.windowsFloor.empty()) &&
       options.wine.empty())) {
    std::fprintf(stderr,
                 "usage: %s --tool=PATH [--floor=PATH] [--windows-tool=PATH] "
                 "[--system-tool=PATH] [--windows-floor=PATH] [--wine=PATH] "
                 "[--sizes=N,...] [--wine-up-to=N] [--repetitions=N] "
                 "[--out=DIR] [--early-slots=N] [--comment-bytes=N] "
                 "[--window-sections=N,...]\n",
                 argv[0]);
    return 2;
  }
  options.tool = fs::absolute(options.tool).string();
  if (!options.floor.empty())
    options.floor = fs::absolute(options.floor).string();
  StartSpawner();

  char pattern[] = "/tmp/instreg-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = pattern;
  std::vector<Row> rows;
  for (long slots : options.sizes) {
    rows.push_back(Measure(options, slots, dir));
    std::fprintf(stderr, "measured %ld slots\n", slots);
  }
  std::vector<Twins> crafted = MeasureCrafted(options, dir);
  fs::remove_all(dir);
  Report(options, rows, crafted);
  return 0;
}
