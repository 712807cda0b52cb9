// What a registration costs as the configuration grows.
//
//   registration_bench --tool=PATH [--floor=PATH] [--windows-tool=PATH]
//                      [--system-tool=PATH]
//                      [--windows-floor=PATH] [--wine=PATH]
//                      [--sizes=10,100,...] [--wine-up-to=N]
//                      [--repetitions=N] [--out=DIR]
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
//   - the floor: reading the file once and replacing it once with it and
//     the new slot, the crash-safe way (temporary file, fsync, rename, and
//     the directory flushed), with --floor as a program of its own
//     (registration_floor), which starts as the tool does, on a file just
//     written and on a settled one (a file long written is no longer in
//     the processor's caches, and is slower to read), and in this process;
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
// Under Wine, 10,000 slots and more are measured once (the system's API
// takes minutes there), and nothing beyond --wine-up-to slots (100,000).
// It prints the table, writes bench.csv to DIR and, where gnuplot is
// installed, bench.png.
//
// A program of its own rather than Google Benchmark: each figure is a whole
// process or a whole file replacement, measured once per repetition on a
// freshly restored file, and peak memory has to come from a child process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RegisterInstrument.h"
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
  long wineOnceFrom = 10000;
  long wineUpTo = 100000;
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

void FloorFailed(const char *call) {
  std::perror(call);
  std::exit(1);
}

// The least a registration can cost: the file read once, and replaced
// once, the crash-safe way, by itself with the new slot.
double Floor(const fs::path &file, long slots) {
  Clock::time_point start = Clock::now();
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0)
    FloorFailed("floor: open");
  std::string content(std::size_t(st.st_size), '\0');
  if (read(in, content.data(), content.size()) != ssize_t(content.size()) ||
      close(in) != 0)
    FloorFailed("floor: read");
  content += testing_support::RegisteredSlotLines(slots + 1);
  std::string temp = file.string() + ".floor";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0 ||
      write(out, content.data(), content.size()) != ssize_t(content.size()) ||
      fsync(out) != 0 || close(out) != 0 ||
      rename(temp.c_str(), file.c_str()) != 0)
    FloorFailed("floor: replace");
  int dir =
      open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0 || close(dir) != 0)
    FloorFailed("floor: directory");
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

    bool once =
        slots <= options.wineUpTo && (slots < options.wineOnceFrom || r == 0);
    if (!options.windowsTool.empty() && once)
      win.push_back(UnderWine(options, options.windowsTool, file, configuration,
                              dir, description));
    if (!options.windowsFloor.empty() && once)
      winFloor.push_back(UnderWine(
          options, options.windowsFloor, file, configuration, dir, description,
          {WindowsPath(file), std::to_string(slots + 1)}));
    if (!options.systemTool.empty() && once && slots <= options.systemUpTo)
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

void PrintTargets(const std::vector<Row> &rows) {
  std::printf("\ntargets:\n");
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
    if ((row.slots == 10000 || row.slots == 100000) && row.floor > 0)
      std::printf("  floor    %7ld slots: %.2f x the floor on a settled file, "
                  "%.2f on one just written (at most 1.5)\n",
                  row.slots, row.settled / row.settledFloor,
                  row.process / row.floor);
    if (row.slots == 10000 && row.win > 0 && row.winFloor > 0)
      std::printf("  floor    %7ld slots: the Windows build %.2f x the floor "
                  "under Wine (at most 1.5)\n",
                  row.slots, row.win / row.winFloor);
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

void Report(const Options &options, const std::vector<Row> &rows) {
  PrintTable(rows);
  PrintTargets(rows);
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
                 "[--out=DIR]\n",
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
  fs::remove_all(dir);
  Report(options, rows);
  return 0;
}
