/*
 * Builds the identity of an open file from small queries that feed each other: VersionOf calls
 * InformationOf, which takes the basic facts from FactsOf, adds the index from IndexOf and last
 * the volume serial, either the caller's or the one VolumeSerialOf asks for. The first error ends
 * the chain and is returned, so the outputs count only after ERROR_SUCCESS; a late failure can
 * leave some of them filled. The handle stays the caller's and is not closed here.
 */
#include "identity.h"

#include "errors.h"

namespace win {
namespace {

using os::Error;

// A 64-bit figure of the Ex calls as the two halves the older structure
// holds it in.
void Halves(const LARGE_INTEGER &value, DWORD *high, DWORD *low) {
  *high = DWORD(std::uint64_t(value.QuadPart) >> 32);
  *low = DWORD(std::uint64_t(value.QuadPart));
}

// No conversion of units: both forms count 100 ns steps from 1601, so splitting is enough.
// 0x0000000123456789 becomes high 0x1 and low 0x23456789.
FILETIME FileTimeOf(const LARGE_INTEGER &value) {
  FILETIME time;
  Halves(value, &time.dwHighDateTime, &time.dwLowDateTime);
  return time;
}

} // namespace

// Where GetVolumeInformationByHandleW has none to give,
// GetFileInformationByHandle still answers, slower: under Wine, for a Unix
// file system it knows no serial of (a tmpfs below a drive), the one fails
// and the other says 0.
Error VolumeSerialOf(HANDLE file, DWORD *serial) {
  if (sys.GetVolumeInformationByHandleW(file, nullptr, 0, serial, nullptr,
                                        nullptr, nullptr, 0))
    return ERROR_SUCCESS;
  BY_HANDLE_FILE_INFORMATION information;
  // When both calls fail, the caller gets this second call's error, and serial has not been set
  // from the fallback.
  if (!sys.GetFileInformationByHandle(file, &information))
    return LastError();
  *serial = information.dwVolumeSerialNumber;
  return ERROR_SUCCESS;
}

Error FactsOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
              std::int64_t *changed) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  // Both queries come before the first write to the outputs, so a failure here leaves information
  // and changed as they were.
  if (!sys.GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                        sizeof basic) ||
      !sys.GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                        sizeof standard))
    return LastError();
  *information = BY_HANDLE_FILE_INFORMATION{};
  information->dwFileAttributes = basic.FileAttributes;
  information->ftCreationTime = FileTimeOf(basic.CreationTime);
  information->ftLastAccessTime = FileTimeOf(basic.LastAccessTime);
  information->ftLastWriteTime = FileTimeOf(basic.LastWriteTime);
  Halves(standard.EndOfFile, &information->nFileSizeHigh,
         &information->nFileSizeLow);
  information->nNumberOfLinks = standard.NumberOfLinks;
  if (changed)
    *changed = basic.ChangeTime.QuadPart;
  return ERROR_SUCCESS;
}

Error IndexOf(HANDLE file, std::uint64_t *index) {
  IO_STATUS_BLOCK status;
  FILE_INTERNAL_INFORMATION internal;
  NTSTATUS result = sys.NtQueryInformationFile(
      file, &status, &internal, sizeof internal, FileInternalInformation);
  // The native call returns its status directly, so the result is translated from that and not
  // taken from LastError.
  if (!NT_SUCCESS(result)) {
    // A failure never reads as a success, whatever its translation.
    Error error = RtlNtStatusToDosError(result);
    return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
  }
  *index = std::uint64_t(internal.IndexNumber.QuadPart);
  return ERROR_SUCCESS;
}

Error InformationOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
                    std::int64_t *changed, const DWORD *volume) {
  // Has to come first: FactsOf clears the whole structure, and would wipe an index or serial
  // stored earlier.
  if (Error error = FactsOf(file, information, changed))
    return error;
  std::uint64_t index = 0;
  if (Error error = IndexOf(file, &index))
    return error;
  information->nFileIndexHigh = DWORD(index >> 32);
  information->nFileIndexLow = DWORD(index);
  if (volume) {
    information->dwVolumeSerialNumber = *volume;
    return ERROR_SUCCESS;
  }
  return VolumeSerialOf(file, &information->dwVolumeSerialNumber);
}

Error VersionOf(HANDLE file, os::Version *version,
                BY_HANDLE_FILE_INFORMATION *information, const DWORD *volume) {
  if (Error error = InformationOf(file, information, &version->changed, volume))
    return error;
  // high is widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and
  // low 2 give 4294967298.
  auto join = [](DWORD high, DWORD low) {
    return std::uint64_t(high) << 32 | low;
  };
  version->volume = information->dwVolumeSerialNumber;
  version->file = join(information->nFileIndexHigh, information->nFileIndexLow);
  version->size = join(information->nFileSizeHigh, information->nFileSizeLow);
  version->modified =
      std::int64_t(join(information->ftLastWriteTime.dwHighDateTime,
                        information->ftLastWriteTime.dwLowDateTime));
  version->created =
      std::int64_t(join(information->ftCreationTime.dwHighDateTime,
                        information->ftCreationTime.dwLowDateTime));
  return ERROR_SUCCESS;
}

} // namespace win
