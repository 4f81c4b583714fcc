#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

class QIcon;

// The program's icon in the notification area: the tool tip "QuorLaunch", a menu of "Open
// QuorLaunch", a separator and "Quit", and a plain click or a double click that brings the
// window to the front. Where the system has no notification area it is made all the same and
// shows nothing. GUI thread; needs a QApplication for its menu.
class TrayIcon : public QObject
{
    Q_OBJECT

public:
    using Action = std::function<void()>;

    // `bringToFront` runs for "Open QuorLaunch", a click and a double click; `quit` for "Quit".
    TrayIcon(const QIcon &icon, Action bringToFront, Action quit, QObject *parent = nullptr);
    ~TrayIcon() override;

    // Puts the icon into the notification area (when there is one).
    void show();

    // The icon and its menu, for the controller's tray messages and for tests.
    QSystemTrayIcon *icon() { return &m_icon; }
    QMenu *menu() { return &m_menu; }

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    // Declared before the menu, so that the menu goes first and the icon never shows a menu
    // that is gone.
    QSystemTrayIcon m_icon;
    QMenu m_menu;
    Action m_bringToFront;
    Action m_quit;
};
