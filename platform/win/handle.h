// An open handle of the Windows backend, closed when the object goes.
#ifndef INSTREG_WIN_HANDLE_H
#define INSTREG_WIN_HANDLE_H

#include <utility>

#include "system_calls.h"

namespace win {

class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle &&other) noexcept : handle_(other.release()) {}
  Handle &operator=(Handle &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // Closing a handle that was only read from cannot lose data.
  void reset() {
    if (*this)
      sys.CloseHandle(release());
  }

private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace win

#endif
