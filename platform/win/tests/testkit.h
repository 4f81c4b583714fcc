#pragma once

// A small test kit for the Windows backend's test program, which runs under Wine without Qt.
//
//   QL_TEST_CASE(registryRoundTrip) { ... CHECK(x == 1); REQUIRE(handle); CHECK_EQ(a, b); }
//
// Every case registers itself at start-up (a table can register one case per row, see
// TableRegistrar); the program's main runs them all in registration order (or those whose
// name contains a command-line argument), prints each failure as "file:line: case [row]:
// message" and ends with the line "N passed, N failed".
// REQUIRE ends the current case at the first failure; CHECK records it and goes on.
// `ql::testkit::Row row("name")` names the table row a failure belongs to.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ql::testkit {

using CaseFunction = std::function<void()>;

struct Case
{
    std::string name;
    CaseFunction run;
};

// Every registered case, in the order the program's files registered them.
std::vector<Case> &cases();

struct Registrar
{
    Registrar(std::string name, CaseFunction run)
    {
        cases().push_back({ std::move(name), std::move(run) });
    }
};

// Registers one case per row of a table at start-up, named "prefix: row name", for tables
// whose rows each stand alone:
//   static const ql::testkit::TableRegistrar rows("credentials", table(),
//       [](const Row &row) { ... });
struct TableRegistrar
{
    template<typename Rows, typename Run>
    TableRegistrar(const std::string &prefix, const Rows &rows, Run run)
    {
        for (const auto &row : rows) {
            const auto *current = &row;
            cases().push_back({ prefix + ": " + std::string(row.name), [current, run] {
                                   run(*current);
                               } });
        }
    }
};

// Records one failure of the running case; `fatal` ends the case.
void fail(const char *file, int line, const std::string &message, bool fatal);

// Prints an observation that is not a failure ("NOTE case [row]: text"), such as a place where
// Wine answers differently from Windows and the case accepts both.
void note(const std::string &text);

// Names the table row that the checks inside its lifetime belong to; rows nest.
class Row
{
public:
    explicit Row(std::string name);
    ~Row();
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;
};

// A printable form of a checked value, for CHECK_EQ messages.
std::string describe(const std::u16string &value);
std::string describe(const std::u16string_view &value);
std::string describe(const std::string &value);
std::string describe(const char *value);
std::string describe(const char16_t *value);
std::string describe(bool value);
std::string describe(std::nullptr_t);
template<typename T> std::string describe(const T &value)
{
    if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<long long>(value));
    } else if constexpr (std::is_arithmetic_v<T>) {
        std::ostringstream out;
        out << +value;
        return out.str();
    } else {
        return "<value>";
    }
}

template<typename A, typename B>
bool checkEqual(const A &actual, const B &expected, const char *actualText,
                const char *expectedText, const char *file, int line, bool fatal)
{
    if (actual == expected)
        return true;
    fail(file, line,
         std::string(actualText) + " == " + expectedText + " failed: got " + describe(actual)
             + ", expected " + describe(expected),
         fatal);
    return false;
}

} // namespace ql::testkit

#define QL_TESTKIT_CONCAT2(a, b) a##b
#define QL_TESTKIT_CONCAT(a, b) QL_TESTKIT_CONCAT2(a, b)

#define QL_TEST_CASE(name)                                                                         \
    static void QL_TESTKIT_CONCAT(qlTestCase_, name)();                                            \
    static const ::ql::testkit::Registrar QL_TESTKIT_CONCAT(qlTestRegistrar_, name)(               \
        #name, &QL_TESTKIT_CONCAT(qlTestCase_, name));                                             \
    static void QL_TESTKIT_CONCAT(qlTestCase_, name)()

#define CHECK(condition)                                                                           \
    ((condition)                                                                                   \
         ? true                                                                                    \
         : (::ql::testkit::fail(__FILE__, __LINE__, "CHECK(" #condition ") failed", false),        \
            false))
#define REQUIRE(condition)                                                                         \
    ((condition)                                                                                   \
         ? true                                                                                    \
         : (::ql::testkit::fail(__FILE__, __LINE__, "REQUIRE(" #condition ") failed", true),       \
            false))
#define CHECK_EQ(actual, expected)                                                                 \
    ::ql::testkit::checkEqual((actual), (expected), #actual, #expected, __FILE__, __LINE__, false)
#define REQUIRE_EQ(actual, expected)                                                               \
    ::ql::testkit::checkEqual((actual), (expected), #actual, #expected, __FILE__, __LINE__, true)
// A failure with a message of the case's own making.
#define FAIL_CHECK(message) ::ql::testkit::fail(__FILE__, __LINE__, (message), false)
