#pragma once

#include "app/instancechannel.h"

#include <QPointer>
#include <functional>

class QQuickWindow;

// Carries out requests on the application window, from the channel, the tray and the command
// line: every request but "quit" first shows, raises and activates the window, then passes a
// project or an asset category to the back end. GUI thread.
class WindowRequests : public InstanceRequestHandler
{
public:
    using TextHandler = std::function<void(const QString &)>;

    void setWindow(QQuickWindow *window);
    // Where a project path goes once the window is in front (the project library).
    void setProjectOpener(TextHandler opener) { m_openProject = std::move(opener); }
    // Where an asset category goes once the window is in front (the pack library's request).
    void setAssetShower(TextHandler shower) { m_showAssets = std::move(shower); }
    // Shows, raises and activates the window (when there is one).
    void bringToFront();

    void showWindow() override;
    void openProject(const QString &path) override;
    void showAssets(const QString &category) override;
    void quit() override;

private:
    QPointer<QQuickWindow> m_window;
    TextHandler m_openProject;
    TextHandler m_showAssets;
};
