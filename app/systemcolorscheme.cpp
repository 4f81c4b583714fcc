#include "app/systemcolorscheme.h"

#include "platform/registry.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

SystemColorScheme::SystemColorScheme(Reader reader, QObject *parent)
    : QObject(parent)
    , m_reader(std::move(reader))
{
    m_scheme = m_reader ? m_reader() : Scheme::Unknown;
    // Windows announces a change of its personalisation value as a theme change of the
    // application; other systems change the palette.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

SystemColorScheme::~SystemColorScheme() = default;

void SystemColorScheme::refresh()
{
    const bool wasDark = dark();
    m_scheme = m_reader ? m_reader() : Scheme::Unknown;
    if (dark() != wasDark)
        emit darkChanged();
}

void SystemColorScheme::setReader(Reader reader)
{
    m_reader = std::move(reader);
    refresh();
}

bool SystemColorScheme::eventFilter(QObject *watched, QEvent *event)
{
    // A theme change reaches each window rather than the application; the palette change the
    // application itself. Reading again is cheap and gives the same answer for every window.
    if (event->type() == QEvent::ThemeChange
        || (watched == QCoreApplication::instance()
            && event->type() == QEvent::ApplicationPaletteChange)) {
        refresh();
    }
    return QObject::eventFilter(watched, event);
}

SystemColorScheme::Scheme schemeFromPalette(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() > 127 ? SystemColorScheme::Scheme::Light
                                                             : SystemColorScheme::Scheme::Dark;
}

SystemColorScheme::Reader colorSchemeReader(std::shared_ptr<ql::platform::Registry> registry)
{
    return [registry = std::move(registry)] {
        const auto value = registry
            ? registry->readDword(
                ql::platform::RegistryRoot::CurrentUser, ql::platform::RegistryView::Default,
                u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                u"AppsUseLightTheme")
            : std::nullopt;
        if (!value)
            return schemeFromPalette(QGuiApplication::palette());
        return *value ? SystemColorScheme::Scheme::Light : SystemColorScheme::Scheme::Dark;
    };
}

SystemColorScheme::Reader systemColorSchemeReader()
{
    return colorSchemeReader(ql::platform::createSystemRegistry());
}
