// Every call of a backend's table failed in turn, for the tests of both
// backends: an operation runs once with every call counted, then once for
// each call it made, the first, second, ... of each kind failing.
//
// A backend's tests say what is particular to its calls in a Backend:
//   using Table = ...;                        the table's type
//   static Table &Current();                  the table the backend calls
//   static Table Real();                      the real calls
//   static bool CanFail(const std::string &); false: the call is counted only
//   static bool GoesAllTheSame(const std::string &);
//                                             a call that fails has done its
//                                             work all the same (a close)
//   template <typename Result>
//   static Result Failure(const std::string &);
//                                             what a failed call returns,
//                                             having set its error
// and where it wants a trace (Trace) to tell calls of one name apart:
//   template <typename... Arguments>
//   static std::string Traced(const std::string &, Arguments...);
//                                             how the trace names a call
//                                             with these arguments
#ifndef INSTREG_TESTS_CALL_SWEEP_H
#define INSTREG_TESTS_CALL_SWEEP_H

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "call_table.h"

namespace testing_support {

// A call as Backend::Traced names it, or by its name where the backend has
// no Traced.
template <typename Backend, typename... Arguments>
auto TracedCall(int, const std::string &name, Arguments... arguments)
    -> decltype(Backend::Traced(name, arguments...)) {
  return Backend::Traced(name, arguments...);
}
template <typename Backend, typename... Arguments>
std::string TracedCall(long, const std::string &name, Arguments...) {
  return name;
}

template <typename Backend> class CallSweep {
public:
  using Table = typename Backend::Table;

  static inline const Table real = Backend::Real();

  // The real table with every call counted, the one to fail failing.
  static Table Counted() {
    Table table = real;
    Table::ForEach([&table](auto call) {
      using Call = decltype(call);
      table.*Call::member = [](auto... arguments) {
        const auto &original = real.*Call::member;
        using Result = decltype(original(arguments...));
        std::string name = original.name;
        if (tracing)
          trace.push_back(TracedCall<Backend>(0, name, arguments...));
        if (++calls[name] == failAt && name == failName) {
          if (Backend::GoesAllTheSame(name))
            original(arguments...);
          if constexpr (!std::is_void_v<Result>)
            return Backend::template Failure<Result>(name);
        }
        return original(arguments...);
      };
    });
    return table;
  }

  // The names of the table's calls, in its order.
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    Table::ForEach([&names](auto call) {
      names.push_back((real.*decltype(call)::member).name);
    });
    return names;
  }

  // Runs operation on a fresh setup() once cleanly to count its calls, then
  // once for every call with that call failing, each checked with the real
  // calls back in place. what names the failed call: "close #2".
  template <typename Setup, typename Operation, typename Check>
  static void Run(Setup setup, Operation operation, Check check) {
    calls.clear();
    failName.clear();
    {
      auto state = setup();
      Backend::Current() = Counted();
      operation(state);
      Backend::Current() = real;
    }
    std::map<std::string, int> counted = calls;
    for (const std::string &name : Names())
      for (int n = 1; Backend::CanFail(name) && n <= counted[name]; ++n) {
        auto state = setup();
        calls.clear();
        failName = name;
        failAt = n;
        Backend::Current() = Counted();
        auto result = operation(state);
        Backend::Current() = real;
        failName.clear();
        check(state, result, name + " #" + std::to_string(n));
      }
  }

  // The calls operation makes on a fresh setup(), none failing, in the
  // order made, each as the backend's Traced names it.
  template <typename Setup, typename Operation>
  static std::vector<std::string> Trace(Setup setup, Operation operation) {
    calls.clear();
    failName.clear();
    trace.clear();
    auto state = setup();
    tracing = true;
    Backend::Current() = Counted();
    operation(state);
    Backend::Current() = real;
    tracing = false;
    return trace;
  }

  // The sweeps fail every call of the table, a call added to it too: every
  // entry of Counted() is replaced (none is the real call), and the table
  // holds nothing but the entries its list declares, each under its own
  // name.
  static void ExpectEveryCallReplaced() {
    const Table counted = Counted();
    std::size_t visited = 0;
    Table::ForEach([&](auto call) {
      constexpr auto member = decltype(call)::member;
      ++visited;
      EXPECT_STREQ((real.*member).name, call.name);
      EXPECT_NE((counted.*member).function, (real.*member).function)
          << call.name;
    });
    EXPECT_EQ(visited * sizeof(os::SystemCall<void (*)()>), sizeof(Table));
  }

private:
  // How often each call of the table was made in this run, by its name.
  static inline std::map<std::string, int> calls;
  static inline std::string failName;
  static inline int failAt = 0;
  static inline bool tracing = false;
  static inline std::vector<std::string> trace;
};

} // namespace testing_support

#endif
