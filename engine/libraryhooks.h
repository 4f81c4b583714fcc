#pragma once

#include <QString>
#include <functional>

// What the controller hands every engine hub object at construction. Library objects change
// settings fields in place and then call saveSettings; every outcome the user must read goes
// through notify. Either may be empty (tests), and calling an empty one does nothing.
struct LibraryHooks
{
    std::function<void()> saveSettings; // writes the whole shared settings record
    std::function<void(const QString &)> notify; // sets the controller's notice text

    void save() const
    {
        if (saveSettings)
            saveSettings();
    }
    void tell(const QString &text) const
    {
        if (notify)
            notify(text);
    }
};
