// An open descriptor of the POSIX backend, closed when the object goes.
#ifndef INSTREG_POSIX_DESCRIPTOR_H
#define INSTREG_POSIX_DESCRIPTOR_H

#include <utility>

#include "system_calls.h"

namespace posix {

class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closing a descriptor that was only read from cannot lose data.
  void reset() {
    if (fd_ >= 0)
      sys.close(release());
  }

private:
  int fd_ = -1;
};

} // namespace posix

#endif
