// The POSIX lock file's access (see access.h): the rule that derives it
// from the configuration's, what a file found grants beside it, and the
// steps that give it.
#include "access.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unistd.h>
#include <utility>

#include "errors.h"
#include "system_calls.h"

namespace posix {
namespace {

constexpr const char *kAccessList = "system.posix_acl_access";

// The kernel's format of an access control list (linux/posix_acl_xattr.h):
// a version, then entries of a tag, permissions and an id, little-endian.
constexpr std::size_t kListHeader = 4, kListEntry = 8;
constexpr unsigned kUserObject = 0x01, kGroupObject = 0x04, kMask = 0x10,
                   kOther = 0x20;
constexpr unsigned kRead = 4, kWrite = 2;

// What each entry of a file's access grants in effect, by tag and id: the
// mode's three classes without a list; with one, its entries, those under
// the mask limited by it.
using Grants = std::map<std::pair<unsigned, std::uint32_t>, unsigned>;

Grants GrantsOf(mode_t mode, const std::string &list) {
  constexpr std::uint32_t kNoId = ~std::uint32_t(0);
  Grants grants;
  if (list.empty()) {
    grants[{kUserObject, kNoId}] = (mode >> 6) & 7;
    grants[{kGroupObject, kNoId}] = (mode >> 3) & 7;
    grants[{kOther, kNoId}] = mode & 7;
    return grants;
  }
  auto byte = [&list](std::size_t at) {
    return unsigned(static_cast<unsigned char>(list[at]));
  };
  unsigned mask = 7;
  for (std::size_t at = kListHeader; at < list.size(); at += kListEntry)
    if ((byte(at) | byte(at + 1) << 8) == kMask)
      mask = byte(at + 2) & 7;
  for (std::size_t at = kListHeader; at < list.size(); at += kListEntry) {
    unsigned tag = byte(at) | byte(at + 1) << 8;
    unsigned granted = byte(at + 2) & 7;
    std::uint32_t id = byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 |
                       std::uint32_t(byte(at + 7)) << 24;
    if (tag == kMask)
      continue;
    if (tag == kUserObject || tag == kOther)
      id = kNoId;
    else if (tag == kGroupObject)
      id = kNoId, granted &= mask;
    else
      granted &= mask;
    grants[{tag, id}] |= granted;
  }
  return grants;
}

} // namespace

os::Error AccessListOf(int fd, std::string *list) {
  list->clear();
  for (;;) {
    ssize_t size = sys.fgetxattr(fd, kAccessList, nullptr, 0);
    if (size < 0)
      return errno == ENODATA || errno == ENOTSUP ? ERROR_SUCCESS
                                                  : ErrorFromErrno(errno);
    list->assign(std::size_t(size), '\0');
    size = sys.fgetxattr(fd, kAccessList, list->data(), list->size());
    if (size >= 0) {
      list->resize(std::size_t(size));
      return ERROR_SUCCESS;
    }
    if (errno != ERANGE) // ERANGE: it grew in between
      return ErrorFromErrno(errno);
  }
}

// The lock file's access, from the configuration's, by one rule: whoever
// may write the configuration may read and write the lock file, and nobody
// else may open it. Without an access control list that is the write bits
// of the mode, each made rw. With one, the mode's group bits are the
// list's mask, not what the owning group may do, so the list is taken
// entry by entry: every entry that grants write (the owner's always)
// grants rw, every other one nothing, and the mask likewise, so that an
// entry the mask withholds write from stays without it.
os::Error LockAccessFor(const struct stat &configuration,
                        const std::string &list, LockAccess *access) {
  access->owner = configuration.st_uid;
  access->group = configuration.st_gid;
  access->mode = 0600;
  if (configuration.st_mode & S_IWGRP)
    access->mode |= 0060;
  if (configuration.st_mode & S_IWOTH)
    access->mode |= 0006;
  access->list = list;
  if (list.empty())
    return ERROR_SUCCESS;
  if (list.size() < kListHeader || (list.size() - kListHeader) % kListEntry)
    return ERROR_ACCESS_DENIED; // not a list this rule can read
  for (std::size_t at = kListHeader; at < list.size(); at += kListEntry) {
    unsigned tag = unsigned(static_cast<unsigned char>(list[at])) |
                   unsigned(static_cast<unsigned char>(list[at + 1])) << 8;
    unsigned granted = static_cast<unsigned char>(list[at + 2]);
    bool writes = tag == kUserObject || (granted & kWrite) != 0;
    access->list[at + 2] = char(writes ? kRead | kWrite : 0);
    access->list[at + 3] = '\0';
  }
  return ERROR_SUCCESS;
}

// Whether a lock file found may grant more than the rule gives (see
// LockAccessFor): anyone more than the rule's access would, its group
// anything when it is another group, or a list this rule cannot read.
bool GrantsMore(const struct stat &found, const std::string &list,
                const LockAccess &wanted) {
  if (!list.empty() &&
      (list.size() < kListHeader || (list.size() - kListHeader) % kListEntry))
    return true;
  Grants has = GrantsOf(found.st_mode, list);
  Grants may = GrantsOf(wanted.mode, wanted.list);
  for (const auto &[who, granted] : has) {
    auto allowed = may.find(who);
    unsigned limit = allowed == may.end() ? 0 : allowed->second;
    if (who.first == kGroupObject && found.st_gid != wanted.group)
      limit = 0;
    if (granted & ~limit)
      return true;
  }
  return false;
}

// Gives the lock file open at fd the access of the rule. Its owner and
// group are set whatever it took when made (a set-group-ID directory gives
// the directory's group); where this user may not give it the group, the
// group gets nothing. The list it inherited from the directory's default
// one goes before the mode is set, since the mode's group bits would become
// that list's mask and open it to every user it names; the rule's list, if
// any, is set last and sets the mode with it. Made 0600, it grants nobody
// else anything until then.
os::Error GiveLockAccess(int fd, const LockAccess &wanted) {
  struct stat made;
  if (sys.fstat(fd, &made) != 0)
    return ErrorFromErrno(errno);
  LockAccess access = wanted;
  uid_t owner = geteuid() == 0 ? wanted.owner : uid_t(-1);
  if ((owner != uid_t(-1) && made.st_uid != owner) ||
      made.st_gid != wanted.group) {
    if (sys.fchown(fd, owner, wanted.group) != 0) {
      if (errno != EPERM || geteuid() == 0)
        return ErrorFromErrno(errno);
      access.mode &= ~mode_t(0070);
      for (std::size_t at = kListHeader; at < access.list.size();
           at += kListEntry)
        if (static_cast<unsigned char>(access.list[at]) == kGroupObject)
          access.list[at + 2] = '\0';
    }
  }
  if (sys.fremovexattr(fd, kAccessList) != 0 && errno != ENODATA &&
      errno != ENOTSUP)
    return ErrorFromErrno(errno);
  if (sys.fchmod(fd, access.mode) != 0)
    return ErrorFromErrno(errno);
  if (!access.list.empty() && sys.fsetxattr(fd, kAccessList, access.list.data(),
                                            access.list.size(), 0) != 0)
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

os::Error NarrowLockAccess(int fd, const struct stat &found,
                           const std::string &list, const LockAccess &wanted) {
  Grants may = GrantsOf(wanted.mode, wanted.list);
  auto limit = [&](unsigned tag, std::uint32_t id) {
    if (tag == kGroupObject && found.st_gid != wanted.group)
      return 0u;
    auto allowed = may.find({tag, id});
    return allowed == may.end() ? 0u : allowed->second;
  };
  constexpr std::uint32_t kNoId = ~std::uint32_t(0);
  mode_t owner = found.st_mode & 0700 & (limit(kUserObject, kNoId) << 6);
  // Its owner's alone first: where it has a list, the mode's group bits
  // are its mask, and a list removed while they grant anything would grant
  // that to the owning group.
  if (sys.fchmod(fd, owner) != 0)
    return ErrorFromErrno(errno);
  // The owning group's bits: where the file has a list, from its entry
  // for the group (below), not from the mode's, which are the mask.
  mode_t group = list.empty()
                     ? found.st_mode & 0070 & (limit(kGroupObject, kNoId) << 3)
                     : 0;
  bool readable = list.size() >= kListHeader &&
                  (list.size() - kListHeader) % kListEntry == 0;
  std::string narrowed = readable ? list.substr(0, kListHeader) : "";
  bool named = false;
  for (std::size_t at = kListHeader; readable && at < list.size();
       at += kListEntry) {
    auto byte = [&list, at](std::size_t i) {
      return unsigned(static_cast<unsigned char>(list[at + i]));
    };
    unsigned tag = byte(0) | byte(1) << 8;
    std::uint32_t id =
        byte(4) | byte(5) << 8 | byte(6) << 16 | std::uint32_t(byte(7)) << 24;
    unsigned granted = byte(2) & 7;
    if (tag == kUserObject)
      granted = (owner >> 6) & 7;
    else if (tag == kGroupObject || tag == kOther)
      granted &= limit(tag, kNoId);
    else if (tag == kMask)
      granted &= 6;
    else if ((granted &= limit(tag, id)) == 0)
      continue; // an entry that grants nothing goes
    else
      named = true;
    if (tag == kGroupObject)
      group = mode_t(granted) << 3;
    std::string entry = list.substr(at, kListEntry);
    entry[2] = char(granted);
    entry[3] = '\0';
    narrowed += entry;
  }
  mode_t mode = owner | group | (found.st_mode & 0007 & limit(kOther, kNoId));
  // A list left with none but the mode's own entries is the mode.
  if (!named) {
    if (!list.empty() && sys.fremovexattr(fd, kAccessList) != 0 &&
        errno != ENODATA && errno != ENOTSUP)
      return ErrorFromErrno(errno);
    return sys.fchmod(fd, mode) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
  }
  return sys.fsetxattr(fd, kAccessList, narrowed.data(), narrowed.size(), 0) ==
                 0
             ? ERROR_SUCCESS
             : ErrorFromErrno(errno);
}

os::Error GiveOwnAccess(int fd) {
  if (sys.fremovexattr(fd, kAccessList) != 0 && errno != ENODATA &&
      errno != ENOTSUP)
    return ErrorFromErrno(errno);
  return sys.fchmod(fd, 0600) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

} // namespace posix
