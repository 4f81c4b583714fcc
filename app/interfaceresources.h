#pragma once

#include <QStringList>

// The interface's fonts, icon and style, set up once before any QML is loaded: the three font
// files of the module, "Atkinson Hyperlegible" at 14 px as the application font, the module's
// icon as the window icon and the Quick Controls style "Basic". Fonts that cannot be added are
// skipped. Returns the families that were added, in the order of the files. GUI thread.
QStringList setUpInterfaceResources();

// The font files of the module's resource folder, in the order they are added.
QStringList interfaceFontFiles();

// The resource path of the application icon.
QString applicationIconPath();
