/*
 * Finds objects and items of a QML scene by object name, and reads or clicks them. Single searches
 * through firstIn follow both QObject children and visual child items, because the two parents of
 * an item can differ. The list searches, collect and collectTexts, follow visual children only and
 * return matches depth first, parents before children.
 */
#include "tests/support/itemtree.h"

#include "tests/support/qmlharness.h"

#include <QAccessible>
#include <QQmlProperty>
#include <QSet>
#include <QTest>
#include <QtQuickTest/quicktest.h>
#include <functional>

namespace ql::test {

namespace {

// The first object at or below `object` in both trees that `matches`, each object seen once.
QObject *firstIn(QObject *object, const std::function<bool(QObject *)> &matches,
                 QSet<QObject *> &seen)
{
    // An item is often both a QObject child and a visual child of the same parent; without `seen`,
    // its subtree would be walked again at each level.
    if (!object || seen.contains(object))
        return nullptr;
    seen.insert(object);
    if (matches(object))
        return object;
    // QObject children go first, so with duplicate names the match need not be the first in visual
    // order.
    for (QObject *child : object->children()) {
        if (QObject *found = firstIn(child, matches, seen))
            return found;
    }
    if (auto *item = qobject_cast<QQuickItem *>(object)) {
        for (QQuickItem *child : item->childItems()) {
            if (QObject *found = firstIn(child, matches, seen))
                return found;
        }
    }
    return nullptr;
}

QObject *firstIn(QObject *root, const std::function<bool(QObject *)> &matches)
{
    QSet<QObject *> seen;
    return firstIn(root, matches, seen);
}

// A hidden match does not end a visibleOnly search; it goes on to a later visible item of the same
// name.
QQuickItem *firstItemIn(QObject *root, const QString &objectName, bool visibleOnly)
{
    return qobject_cast<QQuickItem *>(firstIn(root, [&](QObject *object) {
        auto *item = qobject_cast<QQuickItem *>(object);
        return item && item->objectName() == objectName && (!visibleOnly || item->isVisible());
    }));
}

void collect(QQuickItem *item, const QString &objectName, bool visibleOnly,
             QList<QQuickItem *> &out)
{
    // A hidden item ends the walk of its subtree. Nothing is lost, since isVisible is false for
    // the children of a hidden item too.
    if (!item || (visibleOnly && !item->isVisible()))
        return;
    if (item->objectName() == objectName)
        out.append(item);
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        collect(child, objectName, visibleOnly, out);
}

// Hidden items are checked as well. An item "title" with rich text "a<b>" is reported as "title:
// a<b>".
void collectTexts(QQuickItem *item, QStringList &out)
{
    if (!item)
        return;
    // QQuickText and QQuickTextEdit both carry textFormat; 0 is Text.PlainText. A field's
    // placeholder is the page's own fixed text, drawn by the style.
    if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))
        && !item->inherits("QQuickPlaceholderText")) {
        const QVariant format = item->property("textFormat");
        // Automatic format detection is reported too, even when the present text holds no markup,
        // because later text could switch it to rich.
        if (format.isValid() && format.toInt() != 0)
            out.append(item->objectName() + u": "_qs + item->property("text").toString());
    }
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        collectTexts(child, out);
}

} // namespace

QObject *findObject(QObject *root, const QString &objectName)
{
    return firstIn(root, [&](QObject *object) { return object->objectName() == objectName; });
}

QQuickItem *findItem(QObject *root, const QString &objectName)
{
    return firstItemIn(root, objectName, false);
}

QQuickItem *findVisibleItem(QObject *root, const QString &objectName)
{
    return firstItemIn(root, objectName, true);
}

QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &objectName)
{
    QList<QQuickItem *> out;
    collect(root, objectName, false, out);
    return out;
}

QQuickItem *itemNamed(QQuickItem *root, const QString &objectName)
{
    // value(0) gives null on an empty list, where indexing would assert.
    return itemsNamed(root, objectName).value(0);
}

QList<QQuickItem *> visibleItemsNamed(QQuickItem *root, const QString &objectName)
{
    QList<QQuickItem *> out;
    collect(root, objectName, true, out);
    return out;
}

// Falls back to a hidden item, so a non-null result does not mean that the item is shown.
QQuickItem *itemNamedShownFirst(QQuickItem *root, const QString &objectName)
{
    if (QQuickItem *shown = visibleItemsNamed(root, objectName).value(0))
        return shown;
    return itemNamed(root, objectName);
}

bool shown(const QmlWindow &window, const char *objectName)
{
    const QQuickItem *item = window.item(QString::fromLatin1(objectName));
    return item && item->isVisible();
}

QString textOf(const QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

void clickCentre(QQuickWindow *window, const QQuickItem *item)
{
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QmlWindow::centreOf(item));
}

bool clickPlaced(QmlWindow &window, QQuickItem *item)
{
    // Pending layout is done in the polish step; clicking before it could hit the item's old
    // position. A null item or a wait that times out gives false, without a click.
    if (!item || !QQuickTest::qWaitForPolish(window.window()))
        return false;
    window.click(item);
    return true;
}

QString accessibleName(QObject *item)
{
    if (!item)
        return {};
    // Switches accessibility on for the whole process, and it stays on after the call.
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
