/*
 * Fetches the learn document, a JSON file with news, docs and releases, and turns it into lists of
 * maps. The constructor fills the lists from the cache file, so there can be content before any
 * request. refresh() then starts one download, with a guard against oversized bodies, and
 * onFinished() hands the body to apply(). If apply() accepts it, the raw bytes replace the cache;
 * otherwise the earlier lists stay and the feed is marked offline. Addresses pass through link()
 * both when a document is read and when one is opened.
 */
#include "engine/learnfeed.h"

#include "core/buildconfig.h"
#include "core/savefile.h"
#include "engine/allowedurl.h"
#include "platform/desktop.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

Q_LOGGING_CATEGORY(lcLearn, "ql.engine.learn")

namespace {

// Both limits count entries that were kept, MaxItems for each of the three lists and MaxHighlights
// for each release.
constexpr int MaxItems = 50;
constexpr int MaxHighlights = 20;

// The item's text: a JSON string trimmed and cut to limit characters; any other type is "".
QString itemText(const QJsonObject &item, const char *key, qsizetype limit)
{
    QString text = item.value(QLatin1String(key)).toString().trimmed();
    if (text.size() > limit) {
        // Never keep half of a surrogate pair.
        qsizetype cut = limit;
        // With a limit of 120 and the first half of a pair at index 119, the cut moves to 119 and
        // the whole character is dropped.
        if (cut > 0 && text.at(cut - 1).isHighSurrogate())
            --cut;
        text.truncate(cut);
    }
    return text;
}

QJsonArray arrayOf(const QJsonObject &document, const char *key)
{
    // A missing key or a value of another type gives an empty array, so that section ends up empty
    // while the rest of the document still counts.
    return document.value(QLatin1String(key)).toArray();
}

} // namespace

QString shortDate(const QString &text)
{
    // Only the first ten characters are parsed, so "2024-05-01T12:00" counts as 2024-05-01. Text
    // that is no such date gives an empty string.
    const QDate date = QDate::fromString(text.left(10), Qt::ISODate);
    return date.isValid() ? QLocale().toString(date, QLocale::ShortFormat) : QString();
}

LearnFeed::LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network,
                     ql::platform::Desktop *desktop, const QString &cachePath, QObject *parent)
    : LearnFeed(config, network, desktop, cachePath, builtinSource(), parent)
{
}

LearnFeed::LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network,
                     ql::platform::Desktop *desktop, const QString &cachePath, const QUrl &source,
                     QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_network(network)
    , m_desktop(desktop)
    , m_cachePath(cachePath)
    , m_source(source)
{
    QFile cache(m_cachePath);
    // The read stops at the size limit; a longer file arrives cut off and is refused as broken
    // JSON. A missing or refused cache leaves the lists empty.
    if (cache.open(QIODevice::ReadOnly))
        apply(cache.read(MaxDocumentSize));
}

LearnFeed::~LearnFeed()
{
    if (m_reply) {
        // Disconnecting comes first because abort() emits finished() at once, which would run
        // onFinished() on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QUrl LearnFeed::builtinSource()
{
    return QUrl(QStringLiteral(QL_BUILTIN_LEARN_URL));
}

void LearnFeed::refresh()
{
    // One request at a time: a call made while another is under way does nothing.
    if (m_loading)
        return;
    m_loading = true;
    m_oversized = false;
    emit changed();

    QNetworkRequest request(m_source);
    request.setTransferTimeout(m_transferTimeoutMs);
    // Redirects are followed, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    // Stop as soon as the body is too large, instead of letting the whole of it be buffered.
    const auto guard = [this, reply](qint64 received) {
        if (received > MaxDocumentSize && !m_oversized) {
            // The flag is set before abort(), which emits finished() from inside the call:
            // onFinished() must already see it. It also keeps later signals from aborting again.
            m_oversized = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::downloadProgress, this,
            [guard](qint64 received, qint64) { guard(received); });
    // Nothing is read from the reply before it finishes, so the bytes available are the whole body
    // received so far.
    connect(reply, &QNetworkReply::readyRead, this,
            [guard, reply] { guard(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [guard, reply] {
        // An announced length over the limit ends the transfer before the body arrives. A reply
        // without that header is left to the other two checks.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            guard(length.toLongLong());
    });
    connect(reply, &QNetworkReply::finished, this, &LearnFeed::onFinished);
}

void LearnFeed::onFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // The members are reset before any signal goes out, so a listener of changed() may call
    // refresh() again straight away.
    m_reply = nullptr;
    reply->deleteLater();
    m_loading = false;

    // One byte more than allowed is requested, so that a body over the limit shows by its size;
    // one of exactly MaxDocumentSize passes.
    const QByteArray body = reply->read(MaxDocumentSize + 1);
    // apply() stands last because it replaces the lists: it must not run on a body that failed an
    // earlier test.
    const bool good = !m_oversized && reply->error() == QNetworkReply::NoError
        && body.size() <= MaxDocumentSize && apply(body);
    if (good) {
        QString error;
        QDir().mkpath(QFileInfo(m_cachePath).absolutePath());
        // The bytes are stored as received, and the next start puts them through the same checks
        // in apply(). A failed save is only logged; the new content is shown all the same.
        if (!ql::writeFileAtomic(m_cachePath, body, &error))
            qCWarning(lcLearn).noquote() << "the learn document was not saved:" << error;
        m_offline = false;
    } else {
        qCInfo(lcLearn).noquote() << "learn document not used:"
                                  << (m_oversized ? QStringLiteral("too large")
                                                  : reply->errorString());
        m_offline = true;
    }
    emit changed();
}

QString LearnFeed::link(const QString &text) const
{
    return allowedUrl(text, m_config.allowHttp);
}

bool LearnFeed::apply(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Each refusal returns before a member is touched, so a bad document leaves the lists shown so
    // far in place.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject root = document.object();
    const QJsonValue version = root.value(QStringLiteral("version"));
    // The version must be the JSON number 1; the string "1" or a number such as 1.5 is refused.
    if (!version.isDouble() || version.toDouble() != 1.0)
        return false;

    QVariantList news;
    const QJsonArray newsItems = arrayOf(root, "news");
    for (const QJsonValue &value : newsItems) {
        if (news.size() >= MaxItems)
            break;
        // An entry that is no object becomes an empty one, has no title and is skipped like any
        // untitled item.
        const QJsonObject item = value.toObject();
        const QString title = itemText(item, "title", 120);
        if (title.isEmpty())
            continue;
        news.append(QVariantMap {
            { QStringLiteral("title"), title },
            { QStringLiteral("summary"), itemText(item, "summary", 400) },
            { QStringLiteral("date"), shortDate(itemText(item, "date", 10)) },
            { QStringLiteral("url"), link(itemText(item, "url", 2048)) },
            { QStringLiteral("image"), link(itemText(item, "image", 2048)) },
        });
    }

    QVariantList docs;
    const QJsonArray docItems = arrayOf(root, "docs");
    for (const QJsonValue &value : docItems) {
        if (docs.size() >= MaxItems)
            break;
        const QJsonObject item = value.toObject();
        const QString url = link(itemText(item, "url", 2048));
        // Here the address is what counts: an entry without a usable one is dropped, while an
        // empty title is accepted.
        if (url.isEmpty())
            continue;
        docs.append(QVariantMap {
            { QStringLiteral("title"), itemText(item, "title", 120) },
            { QStringLiteral("summary"), itemText(item, "summary", 400) },
            { QStringLiteral("url"), url },
        });
    }

    QVariantList releases;
    const QJsonArray releaseItems = arrayOf(root, "releases");
    for (const QJsonValue &value : releaseItems) {
        if (releases.size() >= MaxItems)
            break;
        const QJsonObject item = value.toObject();
        const QString releaseVersion = itemText(item, "version", 32);
        if (releaseVersion.isEmpty())
            continue;
        QStringList highlights;
        const QJsonArray highlightItems = item.value(QStringLiteral("highlights")).toArray();
        for (const QJsonValue &highlight : highlightItems) {
            if (highlights.size() >= MaxHighlights)
                break;
            // Highlights are bare values in an array. Wrapping each in a one-key object lets
            // itemText() apply the same type check, trimming and cut.
            const QString text
                = itemText(QJsonObject { { QStringLiteral("h"), highlight } }, "h", 300);
            if (!text.isEmpty())
                highlights.append(text);
        }
        releases.append(QVariantMap {
            { QStringLiteral("version"), releaseVersion },
            { QStringLiteral("line"), itemText(item, "line", 16) },
            { QStringLiteral("date"), shortDate(itemText(item, "date", 10)) },
            { QStringLiteral("title"), itemText(item, "title", 120) },
            { QStringLiteral("summary"), itemText(item, "summary", 400) },
            { QStringLiteral("url"), link(itemText(item, "url", 2048)) },
            { QStringLiteral("doc"), link(itemText(item, "doc", 2048)) },
            { QStringLiteral("highlights"), highlights },
        });
    }

    // The three lists are exchanged together before the signal, so listeners do not see parts of
    // two documents.
    m_news = news;
    m_docs = docs;
    m_releases = releases;
    emit changed();
    return true;
}

QVariantList LearnFeed::notesFor(const QString &line) const
{
    QVariantList notes;
    for (const QVariant &release : m_releases) {
        // The match is on the exact text, in document order. apply() cuts "line" to 16 characters,
        // so a longer argument finds nothing.
        if (release.toMap().value(QStringLiteral("line")).toString() == line)
            notes.append(release);
    }
    return notes;
}

void LearnFeed::open(const QString &url) const
{
    // The address comes from the caller and need not stem from the document, so it is checked
    // again. It reaches the desktop percent-encoded.
    const QString allowed = link(url);
    if (!allowed.isEmpty() && m_desktop)
        m_desktop->openLink(
            QUrl(allowed, QUrl::TolerantMode).toString(QUrl::FullyEncoded).toStdString());
}
