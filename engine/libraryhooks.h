#pragma once

#include <QString>
#include <functional>

// STAND-IN until the engine hub's own header lands: the callables the controller hands to the
// engine hub's library objects instead of a pointer to itself.
struct LibraryHooks
{
    // Writes the whole shared settings record to "settings.json".
    std::function<void()> saveSettings;
    // Sets the controller's notice line.
    std::function<void(const QString &text)> notify;
};
