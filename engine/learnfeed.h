#pragma once

#include "core/serviceconfig.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>

class QNetworkAccessManager;
class QNetworkReply;

namespace ql::platform {
class Desktop;
} // namespace ql::platform

// The formatted date of a learn item: the text's first 10 characters read as an ISO calendar
// date, in the default locale's short format; "" for anything else.
QString shortDate(const QString &text);

// The engine's news, documentation links and release notes from the engine web site's learn
// document, kept in a cache file so that they show right after start and while the site cannot
// be reached. The QML singleton "Learn". GUI thread only.
class LearnFeed : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList news READ news NOTIFY changed)
    Q_PROPERTY(QVariantList docs READ docs NOTIFY changed)
    Q_PROPERTY(QVariantList releases READ releases NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool offline READ offline NOTIFY changed)

public:
    // The largest learn document, on the wire and in the cache.
    static constexpr qint64 MaxDocumentSize = 524288;
    static constexpr int TransferTimeoutMs = 15000;

    // Reads the cache file (at most MaxDocumentSize bytes); sends nothing. network and desktop
    // (which opens the links; null: none opens) are not owned. The document comes from the
    // built-in learn location.
    LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network,
              ql::platform::Desktop *desktop, const QString &cachePath, QObject *parent = nullptr);
    // The same with another learn location (the local service, tests).
    LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network,
              ql::platform::Desktop *desktop, const QString &cachePath, const QUrl &source,
              QObject *parent = nullptr);
    ~LearnFeed() override;

    QVariantList news() const { return m_news; }
    QVariantList docs() const { return m_docs; }
    QVariantList releases() const { return m_releases; }
    bool loading() const { return m_loading; }
    bool offline() const { return m_offline; }

    // Fetches the learn document unless a fetch is under way. A good document replaces the
    // lists and the cache; anything else sets offline and keeps both.
    Q_INVOKABLE void refresh();
    // The release notes whose "line" is exactly line.
    Q_INVOKABLE QVariantList notesFor(const QString &line) const;
    // Opens a link that passes the link rule with the desktop's browser; ignores anything else.
    Q_INVOKABLE void open(const QString &url) const;

    // The built-in learn location.
    static QUrl builtinSource();
    // For tests: a shorter transfer time-out.
    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }

signals:
    void changed();

private:
    bool apply(const QByteArray &bytes);
    void onFinished();
    QString link(const QString &text) const;

    ServiceConfig m_config;
    QNetworkAccessManager *m_network = nullptr;
    ql::platform::Desktop *m_desktop = nullptr;
    QString m_cachePath;
    QUrl m_source;
    QVariantList m_news;
    QVariantList m_docs;
    QVariantList m_releases;
    bool m_loading = false;
    bool m_offline = false;
    QPointer<QNetworkReply> m_reply;
    bool m_oversized = false;
    int m_transferTimeoutMs = TransferTimeoutMs;
};
