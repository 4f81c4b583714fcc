#include "app/startuprequest.h"

#include <QDir>

namespace {

// The first argument from index 1 that is `option` itself or `option` followed by "=": its value
// is the next argument for the bare form (empty when there is none) and the text behind the "="
// otherwise. Nothing (a null string) when no argument matches.
QString findOptionValue(const QStringList &arguments, const QString &option, bool *bare)
{
    const QString withValue = option + QLatin1Char('=');
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == option) {
            *bare = true;
            return i + 1 < arguments.size() ? arguments.at(i + 1) : QString(u""_qs);
        }
        if (argument.startsWith(withValue)) {
            *bare = false;
            const QString value = argument.mid(withValue.size());
            // mid() of an argument that ends at "=" gives a null string; keep it non-null.
            return value.isNull() ? QString(u""_qs) : value;
        }
    }
    return QString();
}

} // namespace

StartupRequest parseCommandLine(const QStringList &arguments)
{
    StartupRequest request;
    // The program's own name at index 0 is never an option.
    const QStringList options = arguments.mid(1);
    request.quit = options.contains(u"--quit"_qs);
    request.unregisterFileTypes = !request.quit && options.contains(u"--unregister-file-types"_qs);
    request.minimized = options.contains(u"--minimized"_qs);
    request.healthCheck = options.contains(u"--health-check"_qs);

    bool bare = false;
    const QString project = findOptionValue(arguments, u"--open-project"_qs, &bare);
    request.projectPath = project.isEmpty() ? QString() : project;

    const QString category = findOptionValue(arguments, u"--show-assets"_qs, &bare);
    if (!category.isNull())
        // The bare form takes no value: it shows every pack.
        request.assetCategory = bare ? QString(u""_qs) : category;
    return request;
}

QByteArray handOverMessage(const StartupRequest &request, const QString &workingFolder)
{
    if (!request.projectPath.isEmpty()) {
        const QString absolute = QDir(workingFolder).absoluteFilePath(request.projectPath);
        return QByteArrayLiteral("open-project:") + absolute.toUtf8();
    }
    if (!request.assetCategory.isNull())
        return QByteArrayLiteral("show-assets:") + request.assetCategory.toUtf8();
    if (request.minimized)
        return QByteArrayLiteral("none");
    return QByteArrayLiteral("show");
}
