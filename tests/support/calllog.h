#pragma once

#include <QList>
#include <QString>
#include <QVariantList>

namespace ql::test {

// The calls a fake back-end object received from QML, in order, with their arguments.
class CallLog
{
public:
    struct Call
    {
        QString name;
        QVariantList args;
    };

    void record(const QString &name, const QVariantList &args = {})
    {
        m_calls.append({ name, args });
    }
    void clear() { m_calls.clear(); }

    const QList<Call> &calls() const { return m_calls; }
    // How often `name` was called.
    int count(const QString &name) const;
    // The arguments of the last call of `name`; empty when it was not called.
    QVariantList last(const QString &name) const;
    // "name(arg, arg)" for every call, for readable comparisons.
    QStringList lines() const;

private:
    QList<Call> m_calls;
};

} // namespace ql::test
