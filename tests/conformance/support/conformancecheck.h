#pragma once

// The checks of the conformance tables: plain C++, so that the same cases run in the Windows
// backend's test program (no Qt) and in a Qt Test against the posix backend. Each harness
// reports the collected failures in its own way.

#include <string>
#include <vector>

namespace ql::conformance {

struct Failure
{
    const char *file;
    int line;
    std::string message;
};

class Checker
{
public:
    // Records a failure when `ok` is false and returns `ok`, so that a case can stop early
    // with `if (!QL_CONFORM(...)) return;`.
    bool check(bool ok, const char *what, const char *file, int line)
    {
        if (!ok)
            m_failures.push_back({ file, line, std::string("failed: ") + what });
        return ok;
    }
    void note(const char *file, int line, std::string message)
    {
        m_failures.push_back({ file, line, std::move(message) });
    }
    // Records that the case could not be exercised here (the system cannot make what it needs),
    // which is no failure; each harness reports it in its own way.
    void skip(std::string reason) { m_skipped.push_back(std::move(reason)); }
    const std::vector<Failure> &failures() const { return m_failures; }
    const std::vector<std::string> &skipped() const { return m_skipped; }

private:
    std::vector<Failure> m_failures;
    std::vector<std::string> m_skipped;
};

} // namespace ql::conformance

#define QL_CONFORM(checker, condition) (checker).check((condition), #condition, __FILE__, __LINE__)
