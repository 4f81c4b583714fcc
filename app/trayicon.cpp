/*
 * Wires a tray icon and its menu to two callbacks, both optional: an empty one makes its menu
 * entry or click do nothing.
 */
#include "app/trayicon.h"

#include <QAction>
#include <QIcon>

TrayIcon::TrayIcon(const QIcon &icon, Action bringToFront, Action quit, QObject *parent)
    : QObject(parent)
    , m_icon(icon)
    , m_bringToFront(std::move(bringToFront))
    , m_quit(std::move(quit))
{
    // With `this` as the context, the connection ends with this object.
    connect(m_menu.addAction(QObject::tr("Open QuorLaunch")), &QAction::triggered, this, [this] {
        if (m_bringToFront)
            m_bringToFront();
    });
    m_menu.addSeparator();
    connect(m_menu.addAction(QObject::tr("Quit")), &QAction::triggered, this, [this] {
        if (m_quit)
            m_quit();
    });
    m_icon.setContextMenu(&m_menu);
    m_icon.setToolTip(QStringLiteral("QuorLaunch"));
    connect(&m_icon, &QSystemTrayIcon::activated, this, &TrayIcon::onActivated);
}

TrayIcon::~TrayIcon()
{
    // setContextMenu() takes no ownership, so the icon lets go of the menu before either member is
    // destroyed.
    m_icon.setContextMenu(nullptr);
}

void TrayIcon::show()
{
    m_icon.show();
}

void TrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A plain click or a double click opens the window; the context click has its menu.
    if ((reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
        && m_bringToFront)
        m_bringToFront();
}
