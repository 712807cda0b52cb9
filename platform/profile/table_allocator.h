// An allocator for the large arrays of a document's index, whose memory
// the system may give in large pages (os::AllocateTable).
#ifndef INSTREG_TABLE_ALLOCATOR_H
#define INSTREG_TABLE_ALLOCATOR_H

#include <cstddef>
#include <new>

#include "os.h"

namespace profile {

template <typename T> struct TableAllocator {
  using value_type = T;

  TableAllocator() = default;
  template <typename U> TableAllocator(const TableAllocator<U> &) {}

  T *allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T))
      throw std::bad_alloc();
    void *memory = os::AllocateTable(count * sizeof(T));
    if (memory == nullptr)
      throw std::bad_alloc();
    return static_cast<T *>(memory);
  }
  void deallocate(T *memory, std::size_t) { os::FreeTable(memory); }

  template <typename U> bool operator==(const TableAllocator<U> &) const {
    return true;
  }
  template <typename U> bool operator!=(const TableAllocator<U> &) const {
    return false;
  }
};

} // namespace profile

#endif
