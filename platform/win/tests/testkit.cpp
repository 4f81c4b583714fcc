/*
 * Runs the selected cases one after another, prints their failures and results, and turns the
 * totals into the exit code. A single RunState ties the parts together: main resets it before each
 * case, Row objects push and pop the row names, and fail and note read it to label their lines. A
 * fatal failure is counted and printed first and then thrown as CaseAborted, which unwinds the
 * case back to main so that the next one can start.
 */
#include "platform/win/tests/testkit.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace ql::testkit {

namespace {

// Thrown by a failed REQUIRE and caught by the runner around the case; it never leaves the
// test program.
struct CaseAborted
{
};

// Holds the data of the running case only. No lock guards it, so checks and rows belong on the
// thread that runs the case.
struct RunState
{
    std::string caseName;
    std::vector<std::string> rows;
    int failures = 0;
};

RunState &state()
{
    static RunState s;
    return s;
}

void appendUtf8(std::string &out, char32_t c)
{
    // Picks the shortest form that fits: U+20AC falls in the third range and becomes E2 82 AC. A
    // lone surrogate passes through the same range as three bytes, so damaged text still shows up
    // in a message.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string quoted(std::string_view text)
{
    // Long values (credential blobs) would drown the report; their size and start suffice.
    constexpr std::size_t shown = 80;
    std::string out = "\"";
    out += text.substr(0, shown);
    out += "\"";
    // The limit counts bytes: a value of 100 bytes shows its first 80, followed by "... (100
    // bytes)".
    if (text.size() > shown)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

} // namespace

std::vector<Case> &cases()
{
    // A local static is created on first use, so the list exists for whichever registrar runs
    // first during start-up.
    static std::vector<Case> all;
    return all;
}

void fail(const char *file, int line, const std::string &message, bool fatal)
{
    RunState &s = state();
    ++s.failures;
    std::string where = s.caseName;
    for (const std::string &row : s.rows)
        where += " [" + row + "]";
    std::fprintf(stdout, "%s:%d: %s: %s\n", file, line, where.c_str(), message.c_str());
    // Written out at once, so the line is not lost if the case goes on to crash the process.
    std::fflush(stdout);
    if (fatal)
        throw CaseAborted {};
}

void note(const std::string &text)
{
    const RunState &s = state();
    std::string where = s.caseName;
    for (const std::string &row : s.rows)
        where += " [" + row + "]";
    std::fprintf(stdout, "NOTE %s: %s\n", where.c_str(), text.c_str());
    std::fflush(stdout);
}

Row::Row(std::string name)
{
    state().rows.push_back(std::move(name));
}

Row::~Row()
{
    // Removes the last name, which is this row's own as long as rows end in the reverse order of
    // their creation, as scoped objects do.
    state().rows.pop_back();
}

std::string describe(const std::u16string_view &value)
{
    std::string utf8;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char32_t c = value[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < value.size() && value[i + 1] >= 0xDC00
            && value[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of the index then skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (value[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(utf8, c);
    }
    return "u" + quoted(utf8);
}

std::string describe(const std::u16string &value)
{
    return describe(std::u16string_view(value));
}

std::string describe(const std::string &value)
{
    return quoted(value);
}

std::string describe(const char *value)
{
    return value ? quoted(value) : std::string("(null)");
}

std::string describe(const char16_t *value)
{
    return value ? describe(std::u16string_view(value)) : std::string("(null)");
}

std::string describe(bool value)
{
    return value ? "true" : "false";
}

std::string describe(std::nullptr_t)
{
    return "nullptr";
}

} // namespace ql::testkit

int main(int argc, char **argv)
{
    using namespace ql::testkit;
    bool list = false;
    std::vector<std::string> filters;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0)
            list = true;
        else
            filters.emplace_back(argv[i]);
    }

    int passed = 0;
    int failed = 0;
    for (const Case &c : cases()) {
        bool selected = filters.empty();
        // One matching filter is enough, and a part of the name matches: "registry" selects
        // registryRoundTrip.
        for (const std::string &f : filters)
            selected = selected || c.name.find(f) != std::string::npos;
        if (!selected)
            continue;
        if (list) {
            std::printf("%s\n", c.name.c_str());
            continue;
        }
        RunState &s = state();
        s.caseName = c.name;
        s.rows.clear();
        s.failures = 0;
        try {
            c.run();
        } catch (const CaseAborted &) {
            // Already reported at the REQUIRE that ended the case.
        } catch (const std::exception &e) {
            // Not fatal, because a throw from inside a handler would leave main. The rows are
            // already unwound here, so the message names only the case.
            fail(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what(), false);
        } catch (...) {
            fail(__FILE__, __LINE__, "unexpected exception", false);
        }
        if (s.failures == 0) {
            ++passed;
            std::printf("PASS %s\n", c.name.c_str());
        } else {
            ++failed;
            std::printf("FAIL %s\n", c.name.c_str());
        }
        std::fflush(stdout);
    }
    if (list)
        return 0;
    std::printf("%d passed, %d failed\n", passed, failed);
    // A run in which no case passed also returns 1, so a mistyped filter that selects nothing does
    // not look like success.
    return failed == 0 && passed > 0 ? 0 : 1;
}
