// Files given to other users by the tests' setups, as chown and lchown give
// them. A change that cannot be made throws, as std::filesystem's calls
// do: the test fails with the reason rather than test less.
#ifndef INSTREG_TESTS_OWNERS_H
#define INSTREG_TESTS_OWNERS_H

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace testing_support {

// The file path names, after its links.
inline void Chown(const std::filesystem::path &path, uid_t owner, gid_t group) {
  if (::chown(path.c_str(), owner, group) != 0)
    throw std::filesystem::filesystem_error(
        "chown", path, std::error_code(errno, std::generic_category()));
}

// The link itself, where path names one.
inline void Lchown(const std::filesystem::path &path, uid_t owner,
                   gid_t group) {
  if (::lchown(path.c_str(), owner, group) != 0)
    throw std::filesystem::filesystem_error(
        "lchown", path, std::error_code(errno, std::generic_category()));
}

} // namespace testing_support

#endif
