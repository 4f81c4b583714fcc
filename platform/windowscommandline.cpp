#include "platform/process.h"

namespace ql::platform {

namespace {

// Appends one argument so that the usual Windows splitting gives it back unchanged: quotes
// only when needed, backslashes doubled only where a quote follows them.
void appendArgument(std::u16string &line, const std::u16string &argument)
{
    const bool needsQuotes
        = argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string::npos;
    if (!needsQuotes) {
        line += argument;
        return;
    }
    line += u'"';
    std::size_t backslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            line.append(backslashes * 2 + 1, u'\\');
        } else {
            line.append(backslashes, u'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, u'\\');
    line += u'"';
}

} // namespace

std::u16string windowsCommandLine(const std::u16string &program,
                                  const std::vector<std::u16string> &arguments)
{
    std::u16string line;
    if (!program.empty()) {
        // The program name is split by simpler rules: quotes group, backslashes are literal.
        line += u'"';
        line += program;
        line += u'"';
    }
    for (const std::u16string &argument : arguments) {
        if (!line.empty())
            line += u' ';
        appendArgument(line, argument);
    }
    return line;
}

} // namespace ql::platform
