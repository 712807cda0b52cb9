// POSIX access control lists as the kernel stores them in extended
// attributes, for the tests that plant and read them without setfacl.
#ifndef INSTREG_TESTS_ACCESS_LIST_H
#define INSTREG_TESTS_ACCESS_LIST_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/xattr.h>
#include <tuple>
#include <vector>

namespace testing_support {

// An access control list in the kernel's format: version 2, then (tag,
// permissions, id) entries.
inline std::string AccessList(
    const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>
        &entries) {
  std::string bytes("\x02\0\0\0", 4);
  for (auto [tag, permissions, id] : entries) {
    bytes.append(reinterpret_cast<const char *>(&tag), 2);
    bytes.append(reinterpret_cast<const char *>(&permissions), 2);
    bytes.append(reinterpret_cast<const char *>(&id), 4);
  }
  return bytes;
}

// The extended attribute name of file, or nullopt when it has none.
inline std::optional<std::string>
Attribute(const std::filesystem::path &file,
          const char *name = "system.posix_acl_access") {
  char value[256];
  ssize_t size = getxattr(file.c_str(), name, value, sizeof value);
  if (size < 0)
    return std::nullopt;
  return std::string(value, std::size_t(size));
}

} // namespace testing_support

#endif
