// What the Windows backend resolves a path to and opens there: the seam's
// Target and File (os_backend.h).
#ifndef INSTREG_WIN_TARGET_H
#define INSTREG_WIN_TARGET_H

#include <string>

#include "handle.h"
#include "os.h"
#include "os_backend.h"
#include "retries.h"
#include "system_calls.h"

// What a path stands for, resolved once for one operation.
struct os::backend::Target : os::backend::Found {
  std::string final; // the full path of the final name, after links
  bool regular = false;
  // The directory of the final name, held open by the lock that resolved
  // the target (and only there): not shared for deletion, so that nobody
  // can move or remove it while the lock is held; and which file it is,
  // for a look at whether a path still leads into it.
  win::Handle directory;
  os::Version directoryVersion;
};

// A regular file, open for reading.
struct os::backend::File {
  win::Handle handle;
  BY_HANDLE_FILE_INFORMATION information{};
  os::Version version;
  // The one wait of its open and its reads: another program's byte-range
  // lock refuses a read where the open succeeded.
  win::Patience patience;
};

namespace win {

using os::backend::File;
using os::backend::Target;

} // namespace win

#endif
