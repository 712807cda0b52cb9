// The profile and process services the conformance suite holds to their
// contract: the project's own (platform.h), or, built with
// INSTREG_SYSTEM_PROFILE_API on Windows, the system's own, the oracle that
// the project's are held against.
#ifndef INSTREG_TESTS_PROFILE_API_H
#define INSTREG_TESTS_PROFILE_API_H

#if defined(INSTREG_SYSTEM_PROFILE_API)
#include <windows.h>
inline constexpr char kDirSeparator = '\\';
#else
#include "platform.h"
#endif

#endif
