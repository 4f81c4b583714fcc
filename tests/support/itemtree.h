#pragma once

#include <QList>
#include <QQuickItem>
#include <QString>
#include <QStringList>

namespace ql::test {

class QmlWindow;

// Items of the visual tree under `root` (root included) with the object name, in tree order.
// Delegates of views have no object parent, so the walk follows child items, not children.
QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &objectName);
// The first such item, or null.
QQuickItem *itemNamed(QQuickItem *root, const QString &objectName);
// Only those that are visible (with every ancestor).
QList<QQuickItem *> visibleItemsNamed(QQuickItem *root, const QString &objectName);
// The "text" property of an item; empty for null.
QString textOf(const QQuickItem *item);
// A left click at the centre of `item` once the window has laid out what changed, so the click
// lands where the item is drawn. False when the layout does not settle.
bool clickPlaced(QmlWindow &window, QQuickItem *item);
// The accessible name of an item, as assistive tools read it.
QString accessibleName(QQuickItem *item);
// Every Text item under root (visible or not) whose text format is not plain, as
// "objectName: text" lines, for a readable failure.
QStringList richTexts(QQuickItem *root);

} // namespace ql::test
