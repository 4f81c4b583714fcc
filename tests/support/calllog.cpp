/*
 * Answers questions about the recorded calls by scanning the list afresh each time, so no index
 * has to be kept in step with record() and clear().
 */
#include "tests/support/calllog.h"

namespace ql::test {

int CallLog::count(const QString &name) const
{
    int n = 0;
    for (const Call &call : m_calls)
        n += call.name == name ? 1 : 0;
    return n;
}

QVariantList CallLog::last(const QString &name) const
{
    // Runs backwards, so the first match is the newest call.
    for (auto it = m_calls.crbegin(); it != m_calls.crend(); ++it) {
        if (it->name == name)
            return it->args;
    }
    return {};
}

QStringList CallLog::lines() const
{
    QStringList out;
    for (const Call &call : m_calls) {
        QStringList args;
        for (const QVariant &arg : call.args)
            args += arg.toString();
        out += call.name + u'(' + args.join(u", "_qs) + u')';
    }
    return out;
}

} // namespace ql::test
