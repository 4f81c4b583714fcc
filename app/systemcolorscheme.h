#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QPalette;

namespace ql::platform {
class Registry;
}

// The system's light or dark choice for the interface (Qt 6.4 has no colour scheme of its own):
// the personalisation value of the registry where it is set (Windows), the palette's window
// lightness otherwise. Re-read on every theme or palette change of the application. GUI thread.
class SystemColorScheme : public QObject
{
    Q_OBJECT
    // True unless the system reports a light scheme: dark, and also when it reports none.
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    enum class Scheme { Unknown, Light, Dark };
    using Reader = std::function<Scheme()>;

    // `reader` tells the current scheme; it is called now and on every change event.
    explicit SystemColorScheme(Reader reader, QObject *parent = nullptr);
    ~SystemColorScheme() override;

    bool dark() const { return m_scheme != Scheme::Light; }
    Scheme scheme() const { return m_scheme; }
    // Reads the scheme again; emits darkChanged when `dark` changed.
    void refresh();
    // Replaces the reader (tests, or a platform that learns its source late) and re-reads.
    void setReader(Reader reader);

signals:
    void darkChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Reader m_reader;
    Scheme m_scheme = Scheme::Unknown;
};

// Light when the palette's window colour is light (lightness above the middle), else dark.
SystemColorScheme::Scheme schemeFromPalette(const QPalette &palette);

// A reader of the current user's "AppsUseLightTheme" value in `registry` (0 dark, any other
// number light); where the value is missing (or there is no registry), the application palette.
// The reader keeps the registry and uses it on the GUI thread only.
SystemColorScheme::Reader colorSchemeReader(std::shared_ptr<ql::platform::Registry> registry);

// The reader over this system's registry.
SystemColorScheme::Reader systemColorSchemeReader();
