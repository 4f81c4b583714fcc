/*
 * Turns each request into window calls and, for a project or an asset category, a call of the
 * matching handler; where the window or the handler is not set, that part is skipped and the rest
 * still runs.
 */
#include "app/windowrequests.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QQuickWindow>

// Debug lines (they may name paths) only when asked for with logging rules.
Q_LOGGING_CATEGORY(lcWindow, "ql.app.window", QtInfoMsg)

void WindowRequests::setWindow(QQuickWindow *window)
{
    m_window = window;
}

void WindowRequests::bringToFront()
{
    // The QPointer turns null when the window is destroyed, so a late request finds nothing to
    // show.
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    qCDebug(lcWindow, "window shown");
}

void WindowRequests::showWindow()
{
    bringToFront();
}

void WindowRequests::openProject(const QString &path)
{
    bringToFront();
    qCDebug(lcWindow, "open project: %s", qUtf8Printable(path));
    if (m_openProject)
        m_openProject(path);
}

void WindowRequests::showAssets(const QString &category)
{
    bringToFront();
    qCDebug(lcWindow, "show assets: [%s]", qUtf8Printable(category));
    if (m_showAssets)
        m_showAssets(category);
}

void WindowRequests::quit()
{
    qCDebug(lcWindow, "quit requested");
    QCoreApplication::quit();
}
