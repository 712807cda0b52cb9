// The access control lists and owners of files, read from the structures
// the system documents (ACL, ACE_HEADER, SID) rather than through the
// helper calls that walk them, which would all have to go through the table.
#include "access.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "errors.h"

namespace win {
namespace {

using os::Error;

// An entry of a list as the access check sees it.
struct Entry {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0; // the generic rights mapped to a file's own
  std::string sid;      // for allowed and denied entries
  std::string raw;      // the whole entry, for any other kind
};

bool IsAllowedOrDenied(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE;
}

ACCESS_MASK Mapped(ACCESS_MASK mask) {
  ACCESS_MASK mapped =
      mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ)
    mapped |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE)
    mapped |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE)
    mapped |= FILE_GENERIC_EXECUTE;
  if (mask & GENERIC_ALL)
    mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// A SID's bytes, as long as its count of subauthorities says; empty when
// it does not fit in size.
std::string SidBytes(const BYTE *sid, std::size_t size) {
  if (size < 8)
    return std::string();
  std::size_t length = 8 + 4 * std::size_t(sid[1]);
  if (length > size)
    return std::string();
  return std::string(reinterpret_cast<const char *>(sid), length);
}

// The entries of a list's bytes, each whole; the walk stops at an entry
// that does not fit.
std::vector<std::string> RawEntries(const std::string &bytes) {
  std::vector<std::string> entries;
  if (bytes.size() < sizeof(ACL))
    return entries;
  ACL header;
  std::memcpy(&header, bytes.data(), sizeof header);
  std::size_t at = sizeof(ACL);
  std::size_t end = std::min<std::size_t>(header.AclSize, bytes.size());
  for (WORD i = 0; i < header.AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > end)
      break;
    ACE_HEADER ace;
    std::memcpy(&ace, bytes.data() + at, sizeof ace);
    if (ace.AceSize < sizeof(ACE_HEADER) || at + ace.AceSize > end)
      break;
    entries.push_back(bytes.substr(at, ace.AceSize));
    at += ace.AceSize;
  }
  return entries;
}

// An allowed or denied entry is its header, its mask and its SID.
constexpr std::size_t kSidAt = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);

Entry EntryOf(const std::string &raw) {
  Entry entry;
  ACE_HEADER header;
  std::memcpy(&header, raw.data(), sizeof header);
  entry.type = header.AceType;
  entry.flags = header.AceFlags;
  entry.raw = raw;
  if (IsAllowedOrDenied(entry.type) && raw.size() > kSidAt) {
    ACCESS_MASK mask;
    std::memcpy(&mask, raw.data() + sizeof(ACE_HEADER), sizeof mask);
    entry.mask = Mapped(mask);
    entry.sid = SidBytes(reinterpret_cast<const BYTE *>(raw.data()) + kSidAt,
                         raw.size() - kSidAt);
  }
  return entry;
}

// The entries that the access check of the file itself reads: not those
// that only directories pass on.
std::vector<Entry> Effective(const AccessList &list) {
  std::vector<Entry> entries;
  for (const std::string &raw : RawEntries(list.bytes)) {
    Entry entry = EntryOf(raw);
    if (!(entry.flags & INHERIT_ONLY_ACE))
      entries.push_back(entry);
  }
  return entries;
}

bool Known(const Entry &entry) {
  return IsAllowedOrDenied(entry.type) && !entry.sid.empty();
}

bool Covers(ACCESS_MASK wide, ACCESS_MASK narrow) {
  return (narrow & ~wide) == 0;
}

// made's allowed entry a is one of replaced's allowed entries, or narrower.
bool AllowsNoMore(const Entry &a, const Entry &b) {
  return Known(b) && b.type == ACCESS_ALLOWED_ACE_TYPE && b.sid == a.sid &&
         Covers(b.mask, a.mask);
}

// made's denied entry a denies at least what replaced's b does.
bool DeniesAtLeast(const Entry &a, const Entry &b) {
  return Known(b) && b.type == ACCESS_DENIED_ACE_TYPE && b.sid == a.sid &&
         Covers(a.mask, b.mask);
}

bool IsAllowed(const Entry &entry) {
  return Known(entry) && entry.type == ACCESS_ALLOWED_ACE_TYPE;
}

// The well-known SIDs whose reparse points are followed.
std::string Sid(BYTE authority, std::vector<DWORD> subauthorities) {
  std::string sid(8 + 4 * subauthorities.size(), '\0');
  sid[0] = SID_REVISION;
  sid[1] = char(subauthorities.size());
  sid[7] = char(authority);
  for (std::size_t i = 0; i < subauthorities.size(); ++i)
    std::memcpy(&sid[8 + 4 * i], &subauthorities[i], 4);
  return sid;
}

// The owners whose reparse points are followed and whose lock files are
// used, beside the running account: the Administrators group, SYSTEM and
// TrustedInstaller, who may take any file anyway.
std::vector<std::string> SystemOwners() {
  return {
      Sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}),
      Sid(5, {SECURITY_LOCAL_SYSTEM_RID}),
      Sid(5, {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464}),
  };
}

Error RunningUser(std::string *user) {
  HANDLE token = nullptr;
  if (!sys.OpenProcessToken(sys.GetCurrentProcess(), TOKEN_QUERY, &token))
    return LastError();
  union {
    TOKEN_USER user;
    BYTE room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } information;
  DWORD needed = 0;
  Error error = ERROR_SUCCESS;
  if (!sys.GetTokenInformation(token, TokenUser, &information,
                               sizeof information, &needed))
    error = LastError();
  sys.CloseHandle(token);
  if (error)
    return error;
  const BYTE *sid = static_cast<const BYTE *>(information.user.User.Sid);
  const BYTE *end = information.room + sizeof information.room;
  if (sid < information.room || sid >= end)
    return ERROR_INVALID_SID;
  *user = SidBytes(sid, std::size_t(end - sid));
  return user->empty() ? ERROR_INVALID_SID : ERROR_SUCCESS;
}

} // namespace

Error AccessListOf(HANDLE file, AccessList *list) {
  PACL acl = nullptr, sacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD error = sys.GetSecurityInfo(
          file, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
              LABEL_SECURITY_INFORMATION,
          &owner, nullptr, &acl, &sacl, &descriptor))
    return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Not knowing whether the list is protected would give the file the
  // directory's entries too.
  Error error = ERROR_SUCCESS;
  if (!sys.GetSecurityDescriptorControl(descriptor, &control, &revision))
    error = LastError();
  *list = AccessList();
  if (!error) {
    list->present = (control & SE_DACL_PRESENT) != 0 && acl != nullptr;
    list->isProtected = (control & SE_DACL_PROTECTED) != 0;
    if (list->present)
      list->bytes.assign(reinterpret_cast<const char *>(acl), acl->AclSize);
    if (owner)
      list->owner =
          SidBytes(static_cast<const BYTE *>(owner), SECURITY_MAX_SID_SIZE);
    if (sacl && sacl->AceCount > 0) {
      // Its entries alone, in an ACL of their size: the room after them
      // tells nothing.
      std::string entries;
      WORD count = 0;
      for (const std::string &raw : RawEntries(std::string(
               reinterpret_cast<const char *>(sacl), sacl->AclSize))) {
        entries += raw;
        ++count;
      }
      ACL header{ACL_REVISION, 0, WORD(sizeof(ACL) + entries.size()), count, 0};
      if (count > 0)
        list->label = std::string(reinterpret_cast<const char *>(&header),
                                  sizeof header) +
                      entries;
    }
  }
  LocalFree(descriptor);
  return error;
}

AccessList ListForReplacing(const AccessList &replaced) {
  AccessList list = replaced;
  if (!replaced.present)
    return list;
  ACL header;
  std::memcpy(&header, replaced.bytes.data(), sizeof header);
  std::string entries;
  WORD count = 0;
  for (std::string raw : RawEntries(replaced.bytes)) {
    Entry entry = EntryOf(raw);
    if (entry.flags & INHERITED_ACE)
      continue;
    if (entry.type == ACCESS_ALLOWED_ACE_TYPE && !entry.sid.empty() &&
        !(entry.flags & INHERIT_ONLY_ACE)) {
      ACCESS_MASK mask = entry.mask & ~FILE_EXECUTE;
      std::memcpy(&raw[sizeof(ACE_HEADER)], &mask, sizeof mask);
    }
    entries += raw;
    ++count;
  }
  header.AclSize = WORD(sizeof(ACL) + entries.size());
  header.AceCount = count;
  list.bytes.assign(reinterpret_cast<const char *>(&header), sizeof header);
  list.bytes += entries;
  return list;
}

SECURITY_DESCRIPTOR DescriptorFor(const AccessList &list) {
  SECURITY_DESCRIPTOR descriptor{};
  descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
  descriptor.Control = SE_DACL_PRESENT;
  if (list.isProtected)
    descriptor.Control |= SE_DACL_PROTECTED;
  descriptor.Dacl =
      list.present
          ? reinterpret_cast<PACL>(const_cast<char *>(list.bytes.data()))
          : nullptr;
  if (!list.owner.empty())
    descriptor.Owner = const_cast<char *>(list.owner.data());
  if (!list.label.empty()) {
    descriptor.Control |= SE_SACL_PRESENT;
    descriptor.Sacl =
        reinterpret_cast<PACL>(const_cast<char *>(list.label.data()));
  }
  return descriptor;
}

namespace {

// An allowed or denied entry of mask for sid.
std::string NewEntry(BYTE type, ACCESS_MASK mask, const std::string &sid) {
  std::string raw(kSidAt, '\0');
  ACE_HEADER header{type, 0, WORD(kSidAt + sid.size())};
  std::memcpy(&raw[0], &header, sizeof header);
  std::memcpy(&raw[sizeof header], &mask, sizeof mask);
  return raw + sid;
}

// A protected list of these entries, in this order.
AccessList ProtectedList(const std::vector<std::string> &entries) {
  AccessList list;
  list.present = true;
  list.isProtected = true;
  ACL header{ACL_REVISION, 0, WORD(sizeof(ACL)), 0, 0};
  for (const std::string &raw : entries) {
    header.AclSize = WORD(header.AclSize + raw.size());
    ++header.AceCount;
  }
  list.bytes.assign(reinterpret_cast<const char *>(&header), sizeof header);
  for (const std::string &raw : entries)
    list.bytes += raw;
  return list;
}

} // namespace

AccessList LockListFor(const AccessList &file) {
  constexpr ACCESS_MASK kUse = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  std::vector<std::string> entries;
  if (!file.present) {
    entries.push_back(
        NewEntry(ACCESS_ALLOWED_ACE_TYPE, kUse, Sid(1, {SECURITY_WORLD_RID})));
  } else {
    for (const Entry &entry : Effective(file)) {
      if (!Known(entry) || !(entry.mask & FILE_WRITE_DATA))
        continue;
      entries.push_back(NewEntry(entry.type, kUse, entry.sid));
    }
  }
  return ProtectedList(entries);
}

Error OwnList(AccessList *list) {
  std::string user;
  if (Error error = RunningUser(&user))
    return error;
  // Everything but running it, which no record needs (under Wine that right
  // is the mode's x bits).
  constexpr ACCESS_MASK kAll = FILE_ALL_ACCESS & ~FILE_EXECUTE;
  std::vector<std::string> entries;
  for (const std::string &sid :
       {user, Sid(5, {SECURITY_LOCAL_SYSTEM_RID}),
        Sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})})
    entries.push_back(NewEntry(ACCESS_ALLOWED_ACE_TYPE, kAll, sid));
  *list = ProtectedList(entries);
  list->owner = user;
  return ERROR_SUCCESS;
}

Error IsRunningUsers(HANDLE file, bool *own) {
  *own = false;
  AccessList list;
  if (Error error = AccessListOf(file, &list))
    return error;
  std::string user;
  if (Error error = RunningUser(&user))
    return error;
  *own = !list.owner.empty() && list.owner == user;
  return ERROR_SUCCESS;
}

bool GrantsNoMore(const AccessList &made, const AccessList &replaced) {
  if (!replaced.present)
    return true;
  if (!made.present)
    return false;
  std::vector<Entry> after = Effective(made);
  std::vector<Entry> before = Effective(replaced);
  std::size_t j = 0;
  for (const Entry &a : after) {
    if (Known(a) && a.type == ACCESS_DENIED_ACE_TYPE) {
      // One of the entries before, past allowed ones that are gone, or a
      // new one.
      std::size_t k = j;
      while (k < before.size() && IsAllowed(before[k]))
        ++k;
      if (k < before.size() && DeniesAtLeast(a, before[k]))
        j = k + 1;
      continue;
    }
    if (Known(a)) {
      // Allowed entries before it may be gone; a denied one may not.
      while (j < before.size() && IsAllowed(before[j]) &&
             !AllowsNoMore(a, before[j]))
        ++j;
      if (j < before.size() && AllowsNoMore(a, before[j])) {
        ++j;
        continue;
      }
      return false;
    }
    // An entry of any other kind stays exactly as it was.
    while (j < before.size() && IsAllowed(before[j]))
      ++j;
    if (j < before.size() && before[j].raw == a.raw) {
      ++j;
      continue;
    }
    return false;
  }
  for (; j < before.size(); ++j)
    if (!IsAllowed(before[j]))
      return false;
  return true;
}

namespace {

// Its state before EnableOwnerPrivilege changed it; no privilege where it
// changed nothing.
TOKEN_PRIVILEGES before{};

// Gives the process's token the privileges given, into *previous what they
// were; ERROR_NOT_ALL_ASSIGNED where the token lacks one (the call itself
// succeeds then).
Error AdjustPrivileges(TOKEN_PRIVILEGES *privileges,
                       TOKEN_PRIVILEGES *previous) {
  HANDLE token = nullptr;
  if (!sys.OpenProcessToken(sys.GetCurrentProcess(),
                            TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return LastError();
  DWORD needed = 0;
  SetLastError(ERROR_SUCCESS);
  Error error = ERROR_SUCCESS;
  if (!sys.AdjustTokenPrivileges(token, FALSE, privileges,
                                 previous ? DWORD(sizeof *previous) : 0,
                                 previous, previous ? &needed : nullptr))
    error = LastError();
  else if (GetLastError() == ERROR_NOT_ALL_ASSIGNED)
    error = ERROR_NOT_ALL_ASSIGNED;
  sys.CloseHandle(token);
  return error;
}

} // namespace

Error EnableOwnerPrivilege(bool *enabled) {
  *enabled = false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  // Its number is the system's to give: looked up by its name
  // (SE_RESTORE_NAME, whose narrow form the headers give here).
  if (!sys.LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                                 &privileges.Privileges[0].Luid))
    return LastError();
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  TOKEN_PRIVILEGES previous{};
  Error error = AdjustPrivileges(&privileges, &previous);
  if (error == ERROR_NOT_ALL_ASSIGNED)
    return ERROR_SUCCESS;
  if (error)
    return error;
  before = previous;
  *enabled = true;
  return ERROR_SUCCESS;
}

// Backup intent, which every look of the walk asks for, would pass over
// the access control lists of what it opens while the privilege is on.
void RestoreOwnerPrivilege() {
  TOKEN_PRIVILEGES previous = std::exchange(before, TOKEN_PRIVILEGES{});
  if (previous.PrivilegeCount > 0)
    AdjustPrivileges(&previous, nullptr);
}

Error HasTrustedOwner(HANDLE file, bool *trusted) {
  *trusted = false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD error =
          sys.GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &descriptor))
    return error;
  std::string sid =
      owner ? SidBytes(static_cast<const BYTE *>(owner), SECURITY_MAX_SID_SIZE)
            : std::string();
  LocalFree(descriptor);
  for (const std::string &known : SystemOwners())
    if (!sid.empty() && sid == known) {
      *trusted = true;
      return ERROR_SUCCESS;
    }
  std::string user;
  if (Error error = RunningUser(&user))
    return error;
  *trusted = !sid.empty() && sid == user;
  return ERROR_SUCCESS;
}

namespace {

// What an entry of a lock file's list lets someone do with it that matters:
// open it to lock it (its data, read or written, which LockFileEx takes),
// or change who may.
constexpr ACCESS_MASK kLockData =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kAdminister = WRITE_DAC | WRITE_OWNER;

bool IsOneOf(const std::string &sid, const std::vector<std::string> &sids) {
  return !sid.empty() && std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// The list with each entry cut to the rights that matter for a lock file,
// entries that then grant or deny nothing gone. The right to change the
// list is left out for those who could own the lock file: its owner may
// change the list whatever it says, and the others may take the file.
AccessList LockRights(const AccessList &list,
                      const std::vector<std::string> &mayOwn) {
  if (!list.present)
    return list;
  std::vector<std::string> entries;
  for (const Entry &entry : Effective(list)) {
    if (!Known(entry)) {
      entries.push_back(entry.raw);
      continue;
    }
    ACCESS_MASK mask = entry.mask & (kLockData | kAdminister);
    if (entry.type == ACCESS_ALLOWED_ACE_TYPE && IsOneOf(entry.sid, mayOwn))
      mask &= ~kAdminister;
    if (mask != 0)
      entries.push_back(NewEntry(entry.type, mask, entry.sid));
  }
  AccessList cut = ProtectedList(entries);
  cut.owner = list.owner;
  return cut;
}

// Whether each entry of has is the entry of may in the same place, or
// narrower: an allowance that grants no more, a denial that denies no less.
// The access check walks both in the same order and, step by step, has
// grants no more than may.
bool NarrowerInPlace(const std::vector<Entry> &has,
                     const std::vector<Entry> &may) {
  if (has.size() != may.size())
    return false;
  for (std::size_t i = 0; i < has.size(); ++i) {
    const Entry &entry = has[i];
    bool narrower = false;
    if (IsAllowed(entry))
      narrower = AllowsNoMore(entry, may[i]);
    else if (Known(entry) && entry.type == ACCESS_DENIED_ACE_TYPE)
      narrower = DeniesAtLeast(entry, may[i]);
    if (!narrower)
      return false;
  }
  return true;
}

// Whether the list found, cut as LockRights cuts it, lets nobody do more
// than the rule's, cut so too. Either its entries are the rule's, in the
// rule's order, or narrower (the lock this build made by the rule, where an
// allowance may come before a denial, as a file's own entries come before
// those it inherits); or its allowed entries must each be one of the
// rule's, or narrower, and every one of the rule's denials must be one of
// its own, or wider, before its first allowed entry, where the access check
// meets it before anything is granted. So whatever the found list grants
// anyone, the rule's grants them too, in any order of its entries. An
// entry of any other kind might grant anything.
bool LockGrantsNoMore(const AccessList &found, const AccessList &rule) {
  if (!found.present)
    return !rule.present;
  std::vector<Entry> has = Effective(found), may = Effective(rule);
  if (rule.present && NarrowerInPlace(has, may))
    return true;
  std::vector<Entry> deniedFirst;
  bool allowed = false;
  for (const Entry &entry : has) {
    if (!Known(entry))
      return false;
    if (entry.type == ACCESS_DENIED_ACE_TYPE) {
      if (!allowed)
        deniedFirst.push_back(entry);
      continue;
    }
    allowed = true;
    if (std::none_of(may.begin(), may.end(), [&](const Entry &granted) {
          return AllowsNoMore(entry, granted);
        }))
      return false;
  }
  for (const Entry &denial : may)
    if (denial.type == ACCESS_DENIED_ACE_TYPE &&
        std::none_of(
            deniedFirst.begin(), deniedFirst.end(),
            [&](const Entry &entry) { return DeniesAtLeast(entry, denial); }))
      return false;
  return true;
}

} // namespace

// The Administrators group as the lock file's owner, not the account: the
// system's default owner for an administrator's objects may be either, and
// another administrator's run trusts only the group. An elevated token
// holds the group as one it may give objects it makes.
//
// CheckTokenMembership rather than the token's groups read out: it counts a
// group as the access check does, enabled and not for denial only (UAC's
// filtered token holds Administrators for denial only), within the
// restricting SIDs of a restricted token, and of the thread's token where
// it impersonates, the one that makes the file. Wine's token has the group
// enabled, so that every run under Wine may make the lock file.
Error LockOwnerToGive(const std::string &configurationOwner,
                      std::string *owner) {
  owner->clear();
  std::string user;
  if (Error error = RunningUser(&user))
    return error;
  if (user == configurationOwner || user == Sid(5, {SECURITY_LOCAL_SYSTEM_RID}))
    return ERROR_SUCCESS;
  std::string administrators =
      Sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  BOOL member = FALSE;
  if (!sys.CheckTokenMembership(nullptr, administrators.data(), &member))
    return LastError();
  if (!member)
    return ERROR_ACCESS_DENIED;
  *owner = administrators;
  return ERROR_SUCCESS;
}

Error CheckFoundLock(const AccessList &found, const AccessList &rule,
                     const std::string &configurationOwner) {
  std::string user;
  if (Error error = RunningUser(&user))
    return error;
  std::vector<std::string> mayOwn = SystemOwners();
  mayOwn.push_back(user);
  if (!configurationOwner.empty())
    mayOwn.push_back(configurationOwner);
  if (!IsOneOf(found.owner, mayOwn))
    return ERROR_ACCESS_DENIED;
  return LockGrantsNoMore(LockRights(found, mayOwn), LockRights(rule, mayOwn))
             ? ERROR_SUCCESS
             : ERROR_ACCESS_DENIED;
}

} // namespace win
