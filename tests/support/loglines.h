#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

namespace ql::test {

// The program's log lines while it lives, so that a test can wait until something was only
// logged (a dropped reply leaves nothing else to see). Lines from any thread are kept; one at a
// time per process.
class LogLines
{
public:
    LogLines()
    {
        s_lines = this;
        s_previous = qInstallMessageHandler(&LogLines::handle);
    }
    ~LogLines()
    {
        qInstallMessageHandler(s_previous);
        s_lines = nullptr;
    }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    bool contains(const QString &text) const
    {
        const QMutexLocker lock(&m_mutex);
        return m_lines.contains(text);
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (LogLines *lines = s_lines) {
            const QMutexLocker lock(&lines->m_mutex);
            lines->m_lines.append(text);
        }
        if (s_previous)
            s_previous(type, context, text);
    }
    static inline LogLines *s_lines = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace ql::test
