// A run's state: what the profile API's functions keep from one call to
// the next, in one object of the process, since they are free functions.
// It holds the transaction, with the files it pinned, and the registration
// lock; they begin and end apart: a transaction begun or ended leaves the
// lock as it was, and the lock taken or let go leaves the transaction.
// Defined in profile_file.cpp, beside the files it pins.
#ifndef INSTREG_RUN_STATE_H
#define INSTREG_RUN_STATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os.h"

namespace profile {

// One version of the file at a path, and the edits made to it in memory.
struct PinnedFile;

class RunState {
public:
  RunState();
  ~RunState();
  RunState(const RunState &) = delete;
  RunState &operator=(const RunState &) = delete;

  // The one place a transaction begins: any open one is abandoned first.
  void Begin();
  // The one place it ends: with commit, its files are replaced first, in
  // the order they were first named, up to the first failure, whose error
  // is returned; without, nothing is written. It ends however that goes.
  std::uint32_t End(bool commit);
  bool inTransaction() const { return open_; }

  // The file at path as a call sees it: in a transaction the version the
  // transaction pinned (read now, on its first call for the path); outside
  // one the file as it is now, held in *own. Paths are told apart as the
  // caller's texts.
  PinnedFile &PinnedAt(std::string_view path, std::unique_ptr<PinnedFile> *own);

  // Waits for the registration lock of the file at path and holds it; in a
  // transaction, its file of that path is closed for the wait and read
  // again after it, unless written to already.
  std::uint32_t AcquireLock(const std::string &path,
                            std::uint32_t timeoutMilliseconds);
  void ReleaseLock() { lock_.Release(); }
  const os::Lock &lock() const { return lock_; }

  // What the documents of the transactions' files cost, added up as each
  // one's file is committed or let go (ProfileDocument counts each): for
  // the tests, which count a run's work rather than time it.
  struct Work {
    std::size_t probes = 0;
    std::size_t linesLookedAt = 0;
    std::size_t bytesMoved = 0;
    std::size_t sectionsIndexed = 0;
  };
  const Work &work() const { return work_; }

private:
  void CloseForTheWait(const std::string &path);
  void Repin(const std::string &path);
  void Count(PinnedFile &pinned);

  bool open_ = false;
  std::vector<std::unique_ptr<PinnedFile>> files_;
  os::Lock lock_;
  Work work_;
};

// The process's one.
RunState &TheRun();

} // namespace profile

#endif
