#include "tests/support/viewprobe.h"

#include <QMetaObject>

namespace ql::test {

QVariantMap rowOf(std::initializer_list<std::pair<QString, QVariant>> pairs)
{
    QVariantMap row;
    for (const auto &[key, value] : pairs)
        row.insert(key, value);
    return row;
}

bool shows(const QQuickItem *item)
{
    for (const QQuickItem *at = item; at; at = at->parentItem())
        if (!at->isVisible())
            return false;
    return item != nullptr;
}

static void collect(QQuickItem *at, const QString &name, QList<QQuickItem *> *out)
{
    if (at->objectName() == name)
        out->append(at);
    for (QQuickItem *child : at->childItems())
        collect(child, name, out);
}

QList<QQuickItem *> findAll(QQuickItem *root, const QString &objectName)
{
    QList<QQuickItem *> out;
    if (root)
        collect(root, objectName, &out);
    return out;
}

QQuickItem *findShown(QQuickItem *root, const QString &objectName)
{
    for (QQuickItem *item : findAll(root, objectName))
        if (shows(item))
            return item;
    return nullptr;
}

QString textOf(QQuickItem *root, const QString &objectName)
{
    const QList<QQuickItem *> items = findAll(root, objectName);
    if (items.isEmpty())
        return {};
    return items.constFirst()->property("text").toString();
}

QVariant callQml(QObject *object, const char *function, const QVariantList &args)
{
    QVariant result;
    bool ok = false;
    switch (args.size()) {
    case 0:
        ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result));
        break;
    case 1:
        ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result),
                                       Q_ARG(QVariant, args.at(0)));
        break;
    case 2:
        ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result),
                                       Q_ARG(QVariant, args.at(0)), Q_ARG(QVariant, args.at(1)));
        break;
    default:
        ok = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result),
                                       Q_ARG(QVariant, args.at(0)), Q_ARG(QVariant, args.at(1)),
                                       Q_ARG(QVariant, args.at(2)));
        break;
    }
    if (!ok)
        qWarning("no QML function %s", function);
    return result;
}

} // namespace ql::test
