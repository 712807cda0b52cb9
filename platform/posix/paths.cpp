#include "paths.h"

namespace posix {

std::string DirectoryOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
  return path.substr(path.rfind('/') + 1);
}

std::string TempPrefixFor(const std::string &name) {
  return "." + name + ".tmp";
}

} // namespace posix
