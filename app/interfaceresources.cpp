/*
 * Loads the bundled fonts and sets the window icon, default font and controls style for the whole
 * process. It needs the application object to exist, and the style must be chosen before any QML
 * importing Quick Controls loads.
 */
#include "app/interfaceresources.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QQuickStyle>

QStringList interfaceFontFiles()
{
    // The display family comes as three files of one family (ExtraBold, Bold, Medium): the
    // weights the interface uses.
    return {
        u":/qt/qml/QuorLaunch/fonts/BricolageGrotesque.ttf"_qs,
        u":/qt/qml/QuorLaunch/fonts/BricolageGrotesque-Bold.ttf"_qs,
        u":/qt/qml/QuorLaunch/fonts/BricolageGrotesque-Medium.ttf"_qs,
        u":/qt/qml/QuorLaunch/fonts/AtkinsonHyperlegible-Regular.ttf"_qs,
        u":/qt/qml/QuorLaunch/fonts/AtkinsonHyperlegible-Bold.ttf"_qs,
    };
}

QString applicationIconPath()
{
    return u":/qt/qml/QuorLaunch/icons/app.svg"_qs;
}

QStringList setUpInterfaceResources()
{
    QGuiApplication::setWindowIcon(QIcon(applicationIconPath()));
    QStringList families;
    for (const QString &file : interfaceFontFiles()) {
        const int id = QFontDatabase::addApplicationFont(file);
        // A failed load gives -1 and adds nothing. Files sharing a family each add its name, so
        // the list can hold duplicates.
        if (id >= 0)
            families += QFontDatabase::applicationFontFamilies(id);
    }
    QFont font(u"Atkinson Hyperlegible"_qs);
    font.setPixelSize(14);
    // Widgets take their default font from QApplication, so its own setter is used when the
    // application is one.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::setFont(font);
    else
        QGuiApplication::setFont(font);
    QQuickStyle::setStyle(u"Basic"_qs);
    return families;
}
