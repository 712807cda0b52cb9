// Who may do what with a file on Windows: the access control list a
// replacing file is made with and the check that it grants no more than
// the list of the file it replaces, and whose reparse points a path may
// lead through.
#ifndef INSTREG_WIN_ACCESS_H
#define INSTREG_WIN_ACCESS_H

#include <string>

#include "os.h"
#include "system_calls.h"

namespace win {

// A file's discretionary access control list, copied out of its security
// descriptor: present false is a null list, which lets everyone do
// everything; bytes hold the ACL itself otherwise.
struct AccessList {
  bool present = false;
  bool isProtected = false; // takes no entries from the directory
  std::string bytes;
  std::string owner; // the owner's SID; empty where none is given
  // Its mandatory integrity label: the label entries of its system list,
  // as one ACL; empty where it has none.
  std::string label;
};

// The list, owner and label of the open file (opened with READ_CONTROL,
// which the label needs no more than the rest), in one query.
os::Error AccessListOf(HANDLE file, AccessList *list);

// The list of a lock file beside a file with the list `file`: protected,
// so that the directory adds nothing, it lets those open the lock file for
// reading and writing who may write the file, and nobody else. An allowed
// entry that grants writing becomes one that grants the lock file's use, a
// denied entry that denies writing one that denies it; every other entry
// goes. A null list lets everyone write, and so everyone use the lock.
AccessList LockListFor(const AccessList &file);

// Whether a file has neither an access control list nor an owner, as on a
// volume that keeps no security.
inline bool KeepsNoSecurity(const AccessList &list) {
  return !list.present && list.owner.empty();
}

// Whether a lock file found, with the list and owner found, may be used
// beside a configuration file owned by configurationOwner whose lock
// files get the list rule (LockListFor): its owner must be the running
// account, the Administrators group, SYSTEM, TrustedInstaller or the
// configuration file's owner, and its list may let nobody open it, or
// change who may, beyond what rule lets them. ERROR_ACCESS_DENIED otherwise:
// anyone else's lock file, or one open to more, lets others hold every run off
// or be inside with it.
os::Error CheckFoundLock(const AccessList &found, const AccessList &rule,
                         const std::string &configurationOwner);

// Whether this run may make the lock file beside a configuration file owned
// by configurationOwner, and the owner to give it (empty: the one the
// system gives). Only where every run that trusts that owner trusts the
// lock file made (CheckFoundLock): anyone else's would shut the owner out
// for good. The configuration's owner and SYSTEM may, and an account whose
// token has the Administrators group enabled, which gives it that group;
// ERROR_ACCESS_DENIED for anyone else.
os::Error LockOwnerToGive(const std::string &configurationOwner,
                          std::string *owner);

// The list and owner of a file for the running account alone: owned by it,
// protected, and letting it, SYSTEM and the Administrators group do
// everything, nobody else anything. Those two are in the lists of every
// account's own files (its profile), and may read any file anyway.
os::Error OwnList(AccessList *list);

// Whether the owner of the open file (opened with READ_CONTROL) is the
// account this process runs as.
os::Error IsRunningUsers(HANDLE file, bool *own);

// The list a file that replaces one with the list `replaced` is made with:
// its own entries, without those it inherited (the directory gives those
// again, as inherited ones, to a list that is not protected), and without
// the right to run it, which no configuration needs (under Wine that right
// is the mode's x bits).
AccessList ListForReplacing(const AccessList &replaced);

// A security descriptor that gives list, and its owner and label where it
// names them; it points into list, which must outlive it.
SECURITY_DESCRIPTOR DescriptorFor(const AccessList &list);

// Whether a file with the list `made` lets nobody do anything that the list
// `replaced` does not let them do, as the system checks access: allowed
// entries may be gone or narrower, denied ones may be new or wider, and
// everything else stays as it was and where it was.
bool GrantsNoMore(const AccessList &made, const AccessList &replaced);

// Whether the running process may give a file it makes the owner owner:
// where the system refused it that owner, the restore privilege, which
// administrators and SYSTEM hold, is enabled (true), or the process holds
// none (false). RestoreOwnerPrivilege puts it back as it was.
os::Error EnableOwnerPrivilege(bool *enabled);
void RestoreOwnerPrivilege();

// Whether a reparse point owned as the open file is may be followed: its
// owner is the Administrators group, SYSTEM, TrustedInstaller or the user
// this process runs as. Anyone else's may lead anywhere.
os::Error HasTrustedOwner(HANDLE file, bool *trusted);

} // namespace win

#endif
