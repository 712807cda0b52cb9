// What each backend's table of system calls is made of: every call under
// its own name, so that tests can fail each one in turn by going through
// the table itself (as SQLite's aSyscall does), and a call added to a table
// is failed with the others without a test having to know of it.
#ifndef INSTREG_CALL_TABLE_H
#define INSTREG_CALL_TABLE_H

namespace os {

// One call of a table: its name and the function it calls now, called as
// that function itself. Assigning a function replaces it and keeps the
// name.
template <typename Function> struct SystemCall {
  const char *name;
  Function function;

  operator Function() const { return function; }
  SystemCall &operator=(Function replacement) {
    function = replacement;
    return *this;
  }
};

// What a table's ForEach hands its visitor for each call: the call's
// member, at compile time (so that a visitor can make a function for each
// call), and its name as the table declares it.
template <auto Member> struct CallOf {
  static constexpr auto member = Member;
  const char *name;
};

} // namespace os

#endif
