// What tells one file, and one version of a file, from another on Windows:
// the one query of the backend for a file's facts, its identity and its
// version (os::Version), wherever it looks at a file.
#ifndef INSTREG_WIN_IDENTITY_H
#define INSTREG_WIN_IDENTITY_H

#include <cstdint>

#include "os.h"
#include "system_calls.h"

namespace win {

// What GetFileInformationByHandle says of an open file, from the calls it
// is made of. That one always asks for the volume's serial number, which
// Wine answers only through its mount manager, another process: 0.3 to
// 1 ms a call, where each other fact takes a few µs (FileIdInfo and
// GetVolumeInformationByHandleW take as long, asking the same). FactsOf
// gives the attributes, times, size and links, volume and index left 0,
// for the looks at a file that need not tell it from another;
// InformationOf gives it all, for those that must: an index is unique on
// one volume only, and nothing cheaper names the volume (a path's drive
// does not, where a volume is mounted in a folder). changed, when given,
// takes the change time, which that structure has no room for.
// volume, where given, is the serial of the file's volume, known already:
// a name opened in a directory is on the directory's volume, so that the
// serial is asked once a directory, not once a file.
os::Error FactsOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
                  std::int64_t *changed = nullptr);
os::Error InformationOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
                        std::int64_t *changed = nullptr,
                        const DWORD *volume = nullptr);

// The serial number of the volume of the open file or directory, alone.
os::Error VolumeSerialOf(HANDLE file, DWORD *serial);

// The open file's index on its volume, alone.
os::Error IndexOf(HANDLE file, std::uint64_t *index);

// The version of the open file, and its information (InformationOf).
os::Error VersionOf(HANDLE file, os::Version *version,
                    BY_HANDLE_FILE_INFORMATION *information,
                    const DWORD *volume = nullptr);

} // namespace win

#endif
