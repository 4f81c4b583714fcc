#pragma once

#include <QList>
#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

namespace ql::test {

class QmlWindow;

// The first object with the object name at or below root, in the object tree and the visual
// tree both: pop-ups are objects and not items, and delegates of views and the items of an open
// pop-up are visual children without being object children. Null when there is none.
QObject *findObject(QObject *root, const QString &objectName);
// The first item with the object name in the same walk; null when there is none.
QQuickItem *findItem(QObject *root, const QString &objectName);
// The first visible one of those; null when none is shown.
QQuickItem *findVisibleItem(QObject *root, const QString &objectName);

// Items of the visual tree under `root` (root included) with the object name, in tree order.
// Delegates of views have no object parent, so the walk follows child items, not children.
QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &objectName);
// The first such item, or null.
QQuickItem *itemNamed(QQuickItem *root, const QString &objectName);
// Only those that are visible (with every ancestor).
QList<QQuickItem *> visibleItemsNamed(QQuickItem *root, const QString &objectName);
// The first visible one, or the first of all when none is shown: a page that keeps a hidden copy
// of what it shows. Null when there is none.
QQuickItem *itemNamedShownFirst(QQuickItem *root, const QString &objectName);
// Whether the window holds an item with the object name (QmlWindow::item) and it is visible.
bool shown(const QmlWindow &window, const char *objectName);
// The "text" property of an item; empty for null.
QString textOf(const QQuickItem *item);
// A left click at the centre of `item`, through `window`.
void clickCentre(QQuickWindow *window, const QQuickItem *item);
// A left click at the centre of `item` once the window has laid out what changed, so the click
// lands where the item is drawn. False when the layout does not settle.
bool clickPlaced(QmlWindow &window, QQuickItem *item);
// The accessible name of an item, as assistive tools read it (its Accessible.name in QML, or
// what the control's role reads without one); empty for null.
QString accessibleName(QObject *item);
// Every Text item under root (visible or not) whose text format is not plain, as
// "objectName: text" lines, for a readable failure.
QStringList richTexts(QQuickItem *root);

} // namespace ql::test
