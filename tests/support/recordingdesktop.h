#pragma once

// A desktop that records what the program asked it to open instead of opening it.

#include "platform/desktop.h"

#include <QString>
#include <QStringList>

namespace ql::test {

class RecordingDesktop final : public platform::Desktop
{
public:
    bool openFolder(const std::string &folder) override
    {
        return record(QStringLiteral("folder"), folder);
    }
    bool openLink(const std::string &url) override { return record(QStringLiteral("link"), url); }
    bool showInFolder(const std::string &file) override
    {
        return record(QStringLiteral("select"), file);
    }

    // "folder <path>", "link <url>", "select <path>" in call order.
    QStringList calls;

private:
    bool record(const QString &kind, const std::string &target)
    {
        calls.append(kind + u' ' + QString::fromStdString(target));
        return true;
    }
};

} // namespace ql::test
