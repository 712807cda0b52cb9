// A check that a sweep covers every call of a backend's call table, for the
// tests of both backends.
#ifndef INSTREG_TESTS_CALL_TABLE_CHECK_H
#define INSTREG_TESTS_CALL_TABLE_CHECK_H

#include <gtest/gtest.h>

#include <cstddef>

#include "call_table.h"

namespace testing_support {

// Every entry of counted is replaced (none is the real call), and the table
// holds nothing but the entries its list declares, each under its own name.
template <typename Table>
void ExpectEveryCallReplaced(const Table &real, const Table &counted) {
  std::size_t visited = 0;
  Table::ForEach([&](auto call) {
    constexpr auto member = decltype(call)::member;
    ++visited;
    EXPECT_STREQ((real.*member).name, call.name);
    EXPECT_NE((counted.*member).function, (real.*member).function) << call.name;
  });
  EXPECT_EQ(visited * sizeof(os::SystemCall<void (*)()>), sizeof(Table));
}

} // namespace testing_support

#endif
