/*
 * Builds row maps for views and reads back what the views show. The lookups go by object name
 * through the item tree readers, and callQml() reaches a view's own functions by name. A missing
 * item or function gives a null item, a null text or an invalid QVariant, not a test failure.
 */
#include "tests/support/viewprobe.h"

#include "tests/support/itemtree.h"

#include <QMetaObject>

namespace ql::test {

// Values are stored as given, and a repeated key keeps its last value.
QVariantMap rowOf(std::initializer_list<std::pair<QString, QVariant>> pairs)
{
    QVariantMap row;
    for (const auto &[key, value] : pairs)
        row.insert(key, value);
    return row;
}

QVariantMap engineLineRow(const QString &line,
                          std::initializer_list<std::pair<QString, QVariant>> set)
{
    QVariantMap row { { u"line"_qs, line }, { u"version"_qs, line + u".2"_qs } };
    for (const char *key : { "available", "preview", "recommended", "installed", "external",
                             "needsRepair", "updateAvailable", "queued", "running", "isDefault" })
        row.insert(QString::fromLatin1(key), false);
    for (const auto &[key, value] : set)
        row.insert(key, value);
    return row;
}

bool shows(const QQuickItem *item)
{
    return item && item->isVisible();
}

QList<QQuickItem *> findAll(QQuickItem *root, const QString &objectName)
{
    return itemsNamed(root, objectName);
}

QQuickItem *findShown(QQuickItem *root, const QString &objectName)
{
    return visibleItemsNamed(root, objectName).value(0);
}

QString textOf(QQuickItem *root, const QString &objectName)
{
    // This picks the one-argument overload, so it is not a call to itself.
    return textOf(itemNamed(root, objectName));
}

QVariant callQml(QObject *object, const char *function, const QVariantList &args)
{
    QVariant result;
    bool ok = false;
    // The number of Q_ARG arguments is fixed at compile time, so each count needs its own call.
    // invokeMethod() matches name and parameters, so a wrong count also ends in the warning below.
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
