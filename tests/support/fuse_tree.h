// A FUSE file system served by the test itself, read-only, from a fixed
// tree, for the tests of what a run trusts on media another user brought:
// mounted by the superuser on behalf of a user (user_id), it shows every
// file with the owner the tree gives it, root's uid included, as a user's
// own FUSE program could.
#ifndef INSTREG_TESTS_FUSE_TREE_H
#define INSTREG_TESTS_FUSE_TREE_H

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct FuseEntry {
  enum Kind { kDirectory, kFile, kLink };
  FuseEntry(std::string path, Kind kind, std::string bytes = "",
            uid_t owner = 0)
      : path(std::move(path)), kind(kind), bytes(std::move(bytes)),
        owner(owner) {}

  std::string path; // below the mount point, "a/b"; its directories first
  Kind kind;
  std::string bytes; // a file's bytes, a link's target
  uid_t owner;       // what the file system shows
};

class FuseTree {
public:
  // Mounts the tree at point, an empty directory, on behalf of user; false
  // from mounted() where this system cannot (no /dev/fuse, not root).
  FuseTree(const std::filesystem::path &point, uid_t user,
           std::vector<FuseEntry> entries);
  ~FuseTree();
  FuseTree(const FuseTree &) = delete;
  FuseTree &operator=(const FuseTree &) = delete;

  bool mounted() const { return mounted_; }

private:
  void Serve();

  std::filesystem::path point_;
  std::vector<FuseEntry> entries_; // node n + 2 is entry n; node 1 the root
  int fd_ = -1;
  bool mounted_ = false;
  std::thread server_;
};

} // namespace testing_support

#endif
