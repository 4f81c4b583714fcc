#pragma once

// The system browser as it meets the local sign-in service: it asks for the authorisation page
// without following the redirect, presses "Sign in" when the service shows its sign-in page, and
// visits the program's loopback address it is sent back to. GUI thread (it waits on the event
// loop).

#include "tests/support/rawclient.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

namespace ql::test {

class SignInBrowser : public QObject
{
    Q_OBJECT

public:
    // The address the service sends the browser back to: the redirect of the authorisation URL,
    // or of the press of "Sign in" when the service shows its sign-in page. Empty when no answer
    // came within 5 s or it named no address.
    QUrl authorize(const QUrl &authorizeUrl);
    // GETs a loopback URL the way a browser would, over a raw socket.
    static RawAnswer visit(const QUrl &loopbackUrl);
    // authorize, then visit where it leads; true when the program's listener answered 200.
    bool signIn(const QUrl &authorizeUrl);

    QList<QUrl> opened; // every URL given to open(), in order
    int signIns = 0; // sign-ins of open() that the program's listener answered with 200

public slots:
    // What the system browser does with a page the program opens (a URL handler of
    // QDesktopServices): an authorisation URL is signed in from the event loop, after the
    // program's own call has returned; every other page is only noted.
    void open(const QUrl &url);

private:
    QNetworkAccessManager m_network;
};

} // namespace ql::test
