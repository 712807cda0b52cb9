/*
 * Serves a fixed list of entries as a mounted filesystem by speaking the kernel's FUSE protocol
 * directly over /dev/fuse. The constructor opens the device, mounts it and starts a thread; that
 * thread reads one request at a time and answers it from entries_. The kernel names files by node
 * number, which the helpers turn back into an entry, its path or its attributes. Teardown has to
 * unmount first, then join the thread, then close the descriptor.
 */
#include "support/fuse_tree.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {
namespace {

// The root is node FUSE_ROOT_ID; entry i is node kFirstEntry + i.
constexpr std::uint64_t kFirstEntry = FUSE_ROOT_ID + 1;

// The entry that node names, nullptr for the root.
const FuseEntry *EntryOf(const std::vector<FuseEntry> &entries,
                         std::uint64_t node) {
  // The lower bound is tested first because the unsigned subtraction would wrap for smaller nodes.
  // FUSE_ROOT_ID is 1, so with three entries nodes 2 to 4 give indexes 0 to 2, and node 5 gives
  // nullptr like the root.
  return node >= kFirstEntry && node - kFirstEntry < entries.size()
             ? &entries[node - kFirstEntry]
             : nullptr;
}

std::string PathOf(const std::vector<FuseEntry> &entries, std::uint64_t node) {
  const FuseEntry *entry = EntryOf(entries, node);
  return entry ? entry->path : "";
}

// A node without an entry is described as a directory owned by user 0. The size is the length of
// bytes, which for a link is the length of its target.
fuse_attr AttributesOf(const std::vector<FuseEntry> &entries,
                       std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.nlink = 1;
  attr.blksize = 4096;
  const FuseEntry *entry = EntryOf(entries, node);
  FuseEntry::Kind kind = entry ? entry->kind : FuseEntry::kDirectory;
  attr.mode = kind == FuseEntry::kDirectory ? S_IFDIR | 0755
              : kind == FuseEntry::kLink    ? S_IFLNK | 0777
                                            : S_IFREG | 0644;
  attr.uid = attr.gid = entry ? entry->owner : 0;
  attr.size = entry ? entry->bytes.size() : 0;
  attr.nlink = kind == FuseEntry::kDirectory ? 2 : 1;
  return attr;
}

} // namespace

FuseTree::FuseTree(const std::filesystem::path &point, uid_t user,
                   std::vector<FuseEntry> entries)
    : point_(point), entries_(std::move(entries)) {
  fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd_ < 0)
    return;
  // rootmode is octal, a directory with mode 0755. With default_permissions the kernel itself
  // checks the modes and owners reported by AttributesOf, and allow_other admits users other than
  // the one given as user_id.
  std::string options = "fd=" + std::to_string(fd_) +
                        ",rootmode=40755,user_id=" + std::to_string(user) +
                        ",group_id=" + std::to_string(user) +
                        ",default_permissions,allow_other";
  if (mount("instreg-test", point_.c_str(), "fuse.instreg-test",
            MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    close(fd_);
    // Keeps the destructor from closing the same descriptor a second time.
    fd_ = -1;
    return;
  }
  mounted_ = true;
  // Started only after the mount has succeeded, since the descriptor has no connection to read
  // requests from before that.
  server_ = std::thread([this] { Serve(); });
}

FuseTree::~FuseTree() {
  // Detached, the mount goes with its last user, and the connection with
  // it: the server's read then fails, and it ends.
  if (mounted_)
    umount2(point_.c_str(), MNT_DETACH);
  // Joining before the close below means the thread never reads a descriptor that is already
  // closed.
  if (server_.joinable())
    server_.join();
  if (fd_ >= 0)
    close(fd_);
}

void FuseTree::Serve() {
  // The kernel rejects a read whose buffer could not hold the largest request, so this must stay
  // larger than max_write (64 KiB, set in the FUSE_INIT reply) plus the headers.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
  for (;;) {
    ssize_t got = read(fd_, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == ENOENT))
      continue; // a request interrupted
    // The cast keeps the comparison signed; a failed read's -1 would otherwise convert to a huge
    // unsigned value and pass as a full request.
    if (got < ssize_t(sizeof(fuse_in_header)))
      return; // unmounted or aborted
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    const char *body = buffer.data() + sizeof in;
    std::string reply;
    int error = 0;
    auto put = [&reply](const auto &value) {
      reply.append(reinterpret_cast<const char *>(&value), sizeof value);
    };
    switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_write = 1 << 16;
      out.max_readahead = 1 << 16;
      out.time_gran = 1;
      put(out);
      break;
    }
    case FUSE_LOOKUP: {
      std::string parent = PathOf(entries_, in.nodeid);
      // The body is the NUL-terminated name looked up. Below a parent "a" the name "b" gives
      // "a/b", and below the root just "b", so entry paths carry no leading slash and a directory
      // needs an entry of its own for its children to be reached.
      std::string path = (parent.empty() ? "" : parent + "/") + body;
      error = ENOENT;
      for (std::size_t n = 0; n < entries_.size(); ++n)
        if (entries_[n].path == path) {
          fuse_entry_out out{};
          // Must match the numbering EntryOf undoes. The validity times stay zero, so the kernel
          // does not rely on a cached answer.
          out.nodeid = kFirstEntry + n;
          out.attr = AttributesOf(entries_, out.nodeid);
          put(out);
          error = 0;
        }
      break;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = AttributesOf(entries_, in.nodeid);
      put(out);
      break;
    }
    case FUSE_READLINK: {
      const FuseEntry *entry = EntryOf(entries_, in.nodeid);
      if (entry && entry->kind == FuseEntry::kLink)
        reply = entry->bytes;
      else
        error = EINVAL;
      break;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      // The handle stays 0 because later requests are answered by node number alone; a release
      // therefore has nothing to free.
      fuse_open_out out{};
      put(out);
      break;
    }
    case FUSE_READ: {
      fuse_read_in read{};
      std::memcpy(&read, body, sizeof read);
      const FuseEntry *entry = EntryOf(entries_, in.nodeid);
      // At or past the end the reply stays empty, which the reader sees as end of file. Otherwise
      // substr cuts at the end: 10 bytes read from offset 8 with size 4096 give 2 bytes.
      if (entry && read.offset < entry->bytes.size())
        reply = entry->bytes.substr(read.offset, read.size);
      break;
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = 4096;
      out.st.namelen = 255;
      put(out);
      break;
    }
    // These succeed with a bare header, as reply is still empty and error still 0.
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_DESTROY:
      break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      continue; // answered by nothing
    default:
      // Requests without a case end here, FUSE_READDIR among them, so entries can be looked up by
      // name but a directory cannot be listed.
      error = ENOSYS;
    }
    fuse_out_header out{};
    // The length includes the 16-byte header, so a 10-byte body gives 26; an error is sent as a
    // negative errno with no body. unique ties the answer to its request.
    out.len = std::uint32_t(sizeof out + (error ? 0 : reply.size()));
    out.error = -error;
    out.unique = in.unique;
    std::string message(reinterpret_cast<const char *>(&out), sizeof out);
    if (!error)
      message += reply;
    // The whole reply must go out in a single write. ENODEV means the filesystem is gone; other
    // failures, such as a request interrupted meanwhile, lose just this reply and the loop goes
    // on.
    if (write(fd_, message.data(), message.size()) < 0 && errno == ENODEV)
      return;
  }
}

} // namespace testing_support
