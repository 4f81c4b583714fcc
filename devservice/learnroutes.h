#pragma once

#include "devservice/httpserver.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

namespace ql::dev {

// The engine web site's learn document ("/api/learn") on the local service, with the ways a web
// site fails: an oversized body that streams on without a length, an error status, a body that
// stalls halfway, and a redirect to another path. Lives on the server's thread.
class LearnRoutes : public QObject
{
    Q_OBJECT

public:
    enum Variant { Good, Oversized, Failing, Stalling, Redirect };
    Q_ENUM(Variant)

    // The body of the oversized variant: far beyond any learn document, sent in pieces as the
    // client takes them.
    static constexpr qint64 OversizedBytes = 64 * 1024 * 1024;

    explicit LearnRoutes(HttpServer *server, QObject *parent = nullptr);
    ~LearnRoutes() override;

    static QString path() { return QStringLiteral("/api/learn"); }
    // Where the redirect variant sends the client; serves the document as well.
    static QString movedPath() { return QStringLiteral("/api/learn/moved"); }

    void setVariant(Variant variant) { m_variant = variant; }
    Variant variant() const { return m_variant; }
    // "good", "oversized", "failing", "stalling", "redirect"; false for any other name.
    bool setVariantByName(const QString &name);
    // The document the good and redirect variants serve (the demo document at first).
    void setDocument(const QByteArray &document) { m_document = document; }

    // A learn document with news, documentation links and release notes of the demo's lines.
    static QByteArray demoDocument();

    int requestCount() const;
    // Body bytes the oversized variant has written, over all its answers.
    qint64 oversizedBytesServed() const { return m_oversizedServed; }

private:
    void handle(HttpExchange *exchange);
    void streamOversized(HttpExchange *exchange);

    QPointer<HttpServer> m_server;
    Variant m_variant = Good;
    QByteArray m_document;
    qint64 m_oversizedServed = 0;
};

} // namespace ql::dev
