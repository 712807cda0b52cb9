#include "mounts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "descriptor.h"
#include "errors.h"
#include "system_calls.h"

namespace posix {
namespace {

// The next field of a line, fields being kept apart by single blanks
// (mountinfo escapes a blank within one as \040).
std::string_view NextField(std::string_view *line) {
  std::size_t end = line->find(' ');
  std::string_view field = line->substr(0, end);
  line->remove_prefix(end == std::string_view::npos ? line->size() : end + 1);
  return field;
}

template <typename Number>
std::optional<Number> NumberIn(std::string_view text) {
  Number value{};
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The user a FUSE mount's own options name ("user_id=N"), where that is
// not root. One without it, or with one that cannot be read, counts as
// nobody's that could be trusted.
std::optional<uid_t> MountingUser(std::string_view options) {
  constexpr std::string_view kUser = "user_id=";
  constexpr uid_t kNobodyKnown = uid_t(-1);
  while (!options.empty()) {
    std::size_t end = options.find(',');
    std::string_view option = options.substr(0, end);
    options.remove_prefix(end == std::string_view::npos ? options.size()
                                                        : end + 1);
    if (option.compare(0, kUser.size(), kUser) == 0) {
      std::optional<uid_t> user = NumberIn<uid_t>(option.substr(kUser.size()));
      if (user == uid_t(0))
        return std::nullopt;
      return user.value_or(kNobodyKnown);
    }
  }
  return kNobodyKnown;
}

// The FUSE mounts mountinfo lists now.
os::Error ReadFuseMounts(std::vector<FuseMount> *mounts) {
  Descriptor fd(
      sys.openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0));
  if (!fd)
    // Without /proc nothing tells who mounted a file system.
    return errno == ENOENT ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = sys.read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return ErrorFromErrno(errno);
    if (got == 0)
      break;
    text.append(buffer, std::size_t(got));
  }
  *mounts = FuseMountsIn(text);
  return ERROR_SUCCESS;
}

const FuseMount *Find(const std::vector<FuseMount> &mounts, dev_t device) {
  auto found = std::find_if(
      mounts.begin(), mounts.end(),
      [device](const FuseMount &mount) { return mount.device == device; });
  return found == mounts.end() ? nullptr : &*found;
}

} // namespace

std::vector<FuseMount> FuseMountsIn(std::string_view text) {
  std::vector<FuseMount> mounts;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAG...] - TYPE SOURCE
    // SUPER-OPTIONS
    NextField(&line);
    NextField(&line);
    std::string_view device = NextField(&line);
    std::size_t colon = device.find(':');
    std::size_t separator = line.find(" - ");
    if (colon == std::string_view::npos || separator == std::string_view::npos)
      continue;
    auto major = NumberIn<unsigned>(device.substr(0, colon));
    auto minor = NumberIn<unsigned>(device.substr(colon + 1));
    line.remove_prefix(separator + 3);
    std::string_view type = NextField(&line);
    if (!major || !minor ||
        (type != "fuse" && type != "fuseblk" &&
         type.compare(0, 5, "fuse.") != 0))
      continue;
    NextField(&line); // the source
    mounts.push_back({makedev(*major, *minor), MountingUser(NextField(&line))});
  }
  return mounts;
}

os::Error MountOwners::OwnerOf(int fd, const struct stat &st, uid_t *owner) {
  *owner = st.st_uid;
  struct statfs system {};
  if (sys.fstatfs(fd, &system) != 0)
    return ErrorFromErrno(errno);
  if (system.f_type != FUSE_SUPER_MAGIC)
    return ERROR_SUCCESS;
  // Read once, the list is as old as the first descriptor counted; a later
  // one found there needs it read again (Confirm).
  const FuseMount *mount = read_ ? Find(mounts_, st.st_dev) : nullptr;
  if (!mount) { // not read yet, or mounted since
    // Read after every descriptor counted so far was opened: the list
    // confirms them, or they were detached or reused meanwhile.
    if (os::Error error = ReadAgain())
      return error;
    read_ = true;
    mount = Find(mounts_, st.st_dev);
    if (!mount)
      return ERROR_ACCESS_DENIED;
  } else {
    confirmed_ = false;
  }
  counted_.push_back(*mount);
  if (mount->user)
    *owner = *mount->user;
  return ERROR_SUCCESS;
}

os::Error MountOwners::Confirm() {
  return confirmed_ ? ERROR_SUCCESS : ReadAgain();
}

os::Error MountOwners::ReadAgain() {
  if (os::Error error = ReadFuseMounts(&mounts_))
    return error;
  for (const FuseMount &counted : counted_) {
    const FuseMount *now = Find(mounts_, counted.device);
    if (!now || now->user != counted.user)
      return ERROR_ACCESS_DENIED;
  }
  confirmed_ = true;
  return ERROR_SUCCESS;
}

} // namespace posix
