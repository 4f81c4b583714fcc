#pragma once

#include "tests/support/qmlharness.h"

#include <QQuickItem>
#include <QVariant>
#include <QVariantMap>

namespace ql::test {

// Small readers for view tests: items by object name, their texts and whether they can be
// seen, and calls of a view's own QML functions.

// A row map from "key=value" pairs; "true"/"false" become bools, digits numbers.
QVariantMap rowOf(std::initializer_list<std::pair<QString, QVariant>> pairs);
// A row of the engine's editor lines for `line` (version line + ".2"), every flag false unless
// `set` names it.
QVariantMap engineLineRow(const QString &line,
                          std::initializer_list<std::pair<QString, QVariant>> set = {});

// The view tests' names for the readers of itemtree.h.

// The item's effective visibility (it and all its parents visible); false for null.
bool shows(const QQuickItem *item);

// The first visible item below `root` (root included) with that object name; null when none is
// (visibleItemsNamed).
QQuickItem *findShown(QQuickItem *root, const QString &objectName);
// Every item below `root` with that object name, in tree order (itemsNamed).
QList<QQuickItem *> findAll(QQuickItem *root, const QString &objectName);

// The "text" property of the named item below root; a null string when there is no such item.
QString textOf(QQuickItem *root, const QString &objectName);

// Calls a function declared in QML on `object` with the given arguments and returns its result.
QVariant callQml(QObject *object, const char *function, const QVariantList &args = {});

} // namespace ql::test
