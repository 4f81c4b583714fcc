#pragma once

#include "app/instancechannel.h"

#include <QPointer>

class QQuickWindow;

// Carries out channel requests on the application window: every request but "quit" brings the
// window to the front. Opening projects and showing asset packs reach the window's back end once
// it exists; until then they are only brought to the front and logged.
class WindowRequests : public InstanceRequestHandler
{
public:
    void setWindow(QQuickWindow *window);
    // Shows, raises and activates the window (when there is one).
    void bringToFront();

    void showWindow() override;
    void openProject(const QString &path) override;
    void showAssets(const QString &category) override;
    void quit() override;

private:
    QPointer<QQuickWindow> m_window;
};
