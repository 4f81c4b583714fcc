#include "tests/support/itemtree.h"

#include "tests/support/qmlharness.h"

#include <QAccessible>
#include <QQmlProperty>
#include <QtQuickTest/quicktest.h>

namespace ql::test {

namespace {

void collect(QQuickItem *item, const QString &objectName, bool visibleOnly,
             QList<QQuickItem *> &out)
{
    if (!item || (visibleOnly && !item->isVisible()))
        return;
    if (item->objectName() == objectName)
        out.append(item);
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        collect(child, objectName, visibleOnly, out);
}

void collectTexts(QQuickItem *item, QStringList &out)
{
    if (!item)
        return;
    // QQuickText and QQuickTextEdit both carry textFormat; 0 is Text.PlainText. A field's
    // placeholder is the page's own fixed text, drawn by the style.
    if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))
        && !item->inherits("QQuickPlaceholderText")) {
        const QVariant format = item->property("textFormat");
        if (format.isValid() && format.toInt() != 0)
            out.append(item->objectName() + u": "_qs + item->property("text").toString());
    }
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        collectTexts(child, out);
}

} // namespace

QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &objectName)
{
    QList<QQuickItem *> out;
    collect(root, objectName, false, out);
    return out;
}

QQuickItem *itemNamed(QQuickItem *root, const QString &objectName)
{
    const QList<QQuickItem *> found = itemsNamed(root, objectName);
    return found.isEmpty() ? nullptr : found.first();
}

QList<QQuickItem *> visibleItemsNamed(QQuickItem *root, const QString &objectName)
{
    QList<QQuickItem *> out;
    collect(root, objectName, true, out);
    return out;
}

QString textOf(const QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

bool clickPlaced(QmlWindow &window, QQuickItem *item)
{
    if (!item || !QQuickTest::qWaitForPolish(window.window()))
        return false;
    window.click(item);
    return true;
}

QString accessibleName(QQuickItem *item)
{
    if (!item)
        return {};
    QAccessible::setActive(true);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

QStringList richTexts(QQuickItem *root)
{
    QStringList out;
    collectTexts(root, out);
    return out;
}

} // namespace ql::test
