/*
 * Runs one set of registry behaviours against two roots and three views, then adds a few cases
 * about how the views relate. A behaviour is a free function that works in keys below the base it
 * is given and checks the outcome through the same Registry. Several expect base to be absent or
 * without subkeys at the start, so the harness has to give each case a base of its own. Where a
 * case rests on its first write, a failure there ends it. registryCases pairs behaviours with
 * places once and hands out the finished table.
 */
#include "tests/conformance/support/registrycases.h"

#include <algorithm>

namespace ql::conformance {

namespace {

using platform::Registry;
using platform::RegistryRoot;
using platform::RegistryView;

using Names = std::vector<std::u16string>;

// The order in which a backend lists names is left open, so a list of several is sorted before it
// is compared; the expected lists are written in that code unit order.
Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

void stringRoundTrip(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                     Checker &check)
{
    const std::u16string key = base + u"\\Strings";
    // The empty string follows a longer one under the same name, so leftovers of the old value
    // would show. The third value has a surrogate pair, two units for one character, and the 2000
    // units of the last outgrow a small fixed buffer.
    for (const std::u16string &value :
         { std::u16string(u"plain"), std::u16string(),
           std::u16string(u"J\u00f6rg \u4e2d\u6587 \U0001F600"), std::u16string(2000, u'x') }) {
        if (!QL_CONFORM(check, r.writeString(root, view, key, u"Name", value)))
            return;
        // The read gives an optional, so an empty value that is stored differs from one that is
        // absent.
        QL_CONFORM(check, r.readString(root, view, key, u"Name") == value);
    }
}

void dwordRoundTrip(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                    Checker &check)
{
    const std::u16string key = base + u"\\Numbers";
    // The ends of the range and the largest signed value: a backend that takes 0 for absent or
    // 0xFFFFFFFF for an error fails here.
    for (std::uint32_t value : { 0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu }) {
        if (!QL_CONFORM(check, r.writeDword(root, view, key, u"Count", value)))
            return;
        QL_CONFORM(check, r.readDword(root, view, key, u"Count") == value);
    }
}

void defaultValue(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                  Checker &check)
{
    const std::u16string key = base + u"\\.quorproj";
    // An empty value name means the key's default value. The key itself has not been written yet,
    // and the read must still answer plainly with nothing.
    QL_CONFORM(check, !r.readString(root, view, key, u"").has_value());
    if (!QL_CONFORM(check, r.writeString(root, view, key, u"", u"QuorLaunch.QuorEngineProject")))
        return;
    QL_CONFORM(check, r.readString(root, view, key, u"") == u"QuorLaunch.QuorEngineProject");
    QL_CONFORM(check, r.valueNames(root, view, key) == Names { u"" });
    QL_CONFORM(check, r.writeString(root, view, key, u"QuorLaunchPrevious", u"Other.Handler"));
    QL_CONFORM(check,
               sorted(r.valueNames(root, view, key)) == (Names { u"", u"QuorLaunchPrevious" }));
    // Deleting the default value must not take the named one or the key with it.
    QL_CONFORM(check, r.deleteValue(root, view, key, u""));
    QL_CONFORM(check, !r.readString(root, view, key, u"").has_value());
    QL_CONFORM(check, r.readString(root, view, key, u"QuorLaunchPrevious") == u"Other.Handler");
    QL_CONFORM(check, r.valueNames(root, view, key) == Names { u"QuorLaunchPrevious" });
}

void typesAreKept(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                  Checker &check)
{
    const std::u16string key = base + u"\\Types";
    // Text that looks like a number, next to a real number 12, so a backend that converts between
    // the types is caught in both directions.
    if (!QL_CONFORM(check, r.writeString(root, view, key, u"Text", u"12")))
        return;
    QL_CONFORM(check, r.writeDword(root, view, key, u"Number", 12));
    QL_CONFORM(check, !r.readDword(root, view, key, u"Text").has_value());
    QL_CONFORM(check, !r.readString(root, view, key, u"Number").has_value());
    // A write of the other type replaces the value with its new type.
    QL_CONFORM(check, r.writeDword(root, view, key, u"Text", 7));
    QL_CONFORM(check, r.readDword(root, view, key, u"Text") == 7u);
    QL_CONFORM(check, !r.readString(root, view, key, u"Text").has_value());
}

void namesIgnoreCase(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                     Checker &check)
{
    if (!QL_CONFORM(check,
                    r.writeString(root, view, base + u"\\MixedCase\\Sub", u"ValueName", u"v")))
        return;
    QL_CONFORM(check, r.readString(root, view, base + u"\\MIXEDCASE\\sub", u"VALUENAME") == u"v");
    QL_CONFORM(check, r.keyExists(root, view, base + u"\\mixedcase"));
    // Writes through a third spelling. It has to hit the same key and value, which the two counts
    // of 1 below prove; which spelling gets listed is left open.
    QL_CONFORM(check, r.writeString(root, view, base + u"\\mixedCASE\\SUB", u"valuename", u"w"));
    QL_CONFORM(check, r.readString(root, view, base + u"\\MixedCase\\Sub", u"ValueName") == u"w");
    QL_CONFORM(check, r.valueNames(root, view, base + u"\\MixedCase\\Sub").size() == 1);
    QL_CONFORM(check, r.subkeys(root, view, base + u"\\MixedCase").size() == 1);
}

void writesCreateParents(Registry &r, RegistryRoot root, RegistryView view,
                         const std::u16string &base, Checker &check)
{
    // Needs a base that does not exist yet, or the later check that the write made it would prove
    // nothing.
    QL_CONFORM(check, !r.keyExists(root, view, base));
    // One write has to make four keys: base, a, b and c.
    if (!QL_CONFORM(check, r.writeDword(root, view, base + u"\\a\\b\\c", u"x", 1)))
        return;
    QL_CONFORM(check, r.keyExists(root, view, base));
    QL_CONFORM(check, r.keyExists(root, view, base + u"\\a"));
    QL_CONFORM(check, r.keyExists(root, view, base + u"\\a\\b"));
    QL_CONFORM(check, r.keyExists(root, view, base + u"\\a\\b\\c"));
    QL_CONFORM(check, !r.keyExists(root, view, base + u"\\a\\b\\c\\d"));
}

void absentThings(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                  Checker &check)
{
    const std::u16string key = base + u"\\Absent";
    QL_CONFORM(check, !r.keyExists(root, view, key));
    QL_CONFORM(check, !r.readString(root, view, key, u"x").has_value());
    QL_CONFORM(check, !r.readDword(root, view, key, u"x").has_value());
    // Deletes report false when there was nothing to delete, so true means that something went.
    QL_CONFORM(check, !r.deleteValue(root, view, key, u"x"));
    QL_CONFORM(check, !r.deleteTree(root, view, key));
    QL_CONFORM(check, !r.deleteEmptyKey(root, view, key));
    QL_CONFORM(check, r.subkeys(root, view, key).empty());
    QL_CONFORM(check, r.valueNames(root, view, key).empty());
    // None of the above may have created the key.
    QL_CONFORM(check, !r.keyExists(root, view, key));
    // From here the key exists and only the value is missing, which must give the same answers.
    if (!QL_CONFORM(check, r.writeString(root, view, key, u"present", u"1")))
        return;
    QL_CONFORM(check, !r.readString(root, view, key, u"missing").has_value());
    QL_CONFORM(check, !r.deleteValue(root, view, key, u"missing"));
}

void deleteValue(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                 Checker &check)
{
    const std::u16string key = base + u"\\Values";
    if (!QL_CONFORM(check, r.writeString(root, view, key, u"keep", u"1")))
        return;
    QL_CONFORM(check, r.writeString(root, view, key, u"drop", u"2"));
    QL_CONFORM(check, r.deleteValue(root, view, key, u"drop"));
    QL_CONFORM(check, !r.deleteValue(root, view, key, u"drop"));
    QL_CONFORM(check, r.valueNames(root, view, key) == Names { u"keep" });
    QL_CONFORM(check, r.readString(root, view, key, u"keep") == u"1");
    // The key stays even when its last value goes.
    QL_CONFORM(check, r.deleteValue(root, view, key, u"keep"));
    QL_CONFORM(check, r.keyExists(root, view, key));
}

void deleteTree(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                Checker &check)
{
    const std::u16string tree = base + u"\\QuorLaunch.QuorEngineProject";
    if (!QL_CONFORM(check, r.writeString(root, view, tree, u"", u"QuorEngine Project")))
        return;
    QL_CONFORM(check, r.writeString(root, view, tree + u"\\DefaultIcon", u"", u"\"C:\\q.exe\",0"));
    // This branch goes three levels down, and shell and open hold no values of their own, so the
    // delete has to pass through keys that have nothing but a subkey.
    QL_CONFORM(check, r.writeString(root, view, tree + u"\\shell\\open\\command", u"", u"cmd"));
    QL_CONFORM(check, r.writeString(root, view, base + u"\\Sibling", u"v", u"stays"));
    // A key whose name begins like the tree's is not part of it.
    QL_CONFORM(check, r.writeString(root, view, tree + u"Suffix", u"v", u"stays"));

    QL_CONFORM(check, r.deleteTree(root, view, tree));
    QL_CONFORM(check, !r.keyExists(root, view, tree));
    QL_CONFORM(check, !r.keyExists(root, view, tree + u"\\shell\\open\\command"));
    QL_CONFORM(check, r.keyExists(root, view, base));
    QL_CONFORM(check, r.readString(root, view, base + u"\\Sibling", u"v") == u"stays");
    QL_CONFORM(check, r.readString(root, view, tree + u"Suffix", u"v") == u"stays");
    QL_CONFORM(check,
               sorted(r.subkeys(root, view, base))
                   == (Names { u"QuorLaunch.QuorEngineProjectSuffix", u"Sibling" }));
    QL_CONFORM(check, !r.deleteTree(root, view, tree));
}

void deleteTreeOfEmptyKey(Registry &r, RegistryRoot root, RegistryView view,
                          const std::u16string &base, Checker &check)
{
    const std::u16string key = base + u"\\Leaf";
    if (!QL_CONFORM(check, r.writeString(root, view, key, u"v", u"1")))
        return;
    // Leaves the key in place without values, as the deleteValue case requires. deleteTree must
    // still report true for it, unlike for a key that is absent.
    QL_CONFORM(check, r.deleteValue(root, view, key, u"v"));
    QL_CONFORM(check, r.deleteTree(root, view, key));
    QL_CONFORM(check, !r.keyExists(root, view, key));
}

void deleteEmptyKey(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                    Checker &check)
{
    const std::u16string extension = base + u"\\.quorproj";
    const std::u16string progIds = extension + u"\\OpenWithProgids";
    // The value has a name but empty text, and must still count as a value that keeps the key.
    if (!QL_CONFORM(check,
                    r.writeString(root, view, progIds, u"QuorLaunch.QuorEngineProject", u"")))
        return;
    QL_CONFORM(check, r.writeString(root, view, extension, u"", u"QuorLaunch.QuorEngineProject"));

    // A value keeps the key, and so does a subkey.
    QL_CONFORM(check, !r.deleteEmptyKey(root, view, progIds));
    QL_CONFORM(check, r.keyExists(root, view, progIds));
    QL_CONFORM(check, r.deleteValue(root, view, progIds, u"QuorLaunch.QuorEngineProject"));
    QL_CONFORM(check, r.deleteValue(root, view, extension, u""));
    // Neither key has values now; extension is kept by its subkey alone, so progIds has to go
    // first.
    QL_CONFORM(check, !r.deleteEmptyKey(root, view, extension));
    QL_CONFORM(check, r.keyExists(root, view, extension));

    QL_CONFORM(check, r.deleteEmptyKey(root, view, progIds));
    QL_CONFORM(check, !r.keyExists(root, view, progIds));
    QL_CONFORM(check, r.deleteEmptyKey(root, view, extension));
    QL_CONFORM(check, !r.keyExists(root, view, extension));
    QL_CONFORM(check, !r.deleteEmptyKey(root, view, extension));
}

void listSubkeys(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                 Checker &check)
{
    if (!QL_CONFORM(check,
                    r.writeDword(root, view, base + u"\\Uninstall\\QuorEngine 5.2", u"v", 1)))
        return;
    // This one write makes QuorEngine 5.3 and Deep; the list below must name the first and leave
    // out the second.
    QL_CONFORM(check,
               r.writeDword(root, view, base + u"\\Uninstall\\QuorEngine 5.3\\Deep", u"v", 1));
    QL_CONFORM(check, r.writeDword(root, view, base + u"\\Uninstall\\{0A1B-\u00e9}", u"v", 1));
    QL_CONFORM(check, r.writeDword(root, view, base + u"\\Uninstall", u"own value", 1));
    // Direct children only; values are not subkeys.
    QL_CONFORM(check,
               sorted(r.subkeys(root, view, base + u"\\Uninstall"))
                   == (Names { u"QuorEngine 5.2", u"QuorEngine 5.3", u"{0A1B-\u00e9}" }));
    QL_CONFORM(check, r.subkeys(root, view, base + u"\\Uninstall\\QuorEngine 5.2").empty());
}

void malformedPaths(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                    Checker &check)
{
    // In turn: a leading backslash, an empty part between two backslashes, a part of 256 units
    // where 255 is the limit, and a null inside a part. The null is added as a string of length 1,
    // since a literal would end at it.
    const std::u16string paths[] = {
        u"\\" + base,
        base + u"\\\\empty",
        base + u"\\" + std::u16string(256, u'k'),
        base + u"\\with" + std::u16string(1, u'\0') + u"null",
    };
    // A path that a call quietly repaired would show in the last check: cutting at the null would
    // leave a key called with, and skipping the empty part one called empty.
    for (const std::u16string &key : paths) {
        QL_CONFORM(check, !r.writeString(root, view, key, u"v", u"x"));
        QL_CONFORM(check, !r.writeDword(root, view, key, u"v", 1));
        QL_CONFORM(check, !r.keyExists(root, view, key));
        QL_CONFORM(check, !r.readString(root, view, key, u"v").has_value());
        QL_CONFORM(check, !r.deleteTree(root, view, key));
        QL_CONFORM(check, !r.deleteEmptyKey(root, view, key));
        QL_CONFORM(check, r.subkeys(root, view, key).empty());
    }
    // None of the refused writes left a key behind under another name.
    QL_CONFORM(check, r.subkeys(root, view, base).empty());
}

void nameLimits(Registry &r, RegistryRoot root, RegistryView view, const std::u16string &base,
                Checker &check)
{
    // 255 units is the longest key name allowed, one less than the name malformedPaths expects to
    // be refused.
    const std::u16string longest = base + u"\\" + std::u16string(255, u'k');
    if (!QL_CONFORM(check, r.writeDword(root, view, longest, u"v", 1)))
        return;
    // The listing has to give the name back whole, so it needs room for all 255 units.
    QL_CONFORM(check, r.subkeys(root, view, base) == Names { std::u16string(255, u'k') });
    // The longest value name; the same name with one more unit, 16384, has to be refused below.
    const std::u16string longValue(16383, u'n');
    QL_CONFORM(check, r.writeString(root, view, longest, longValue, u"at the limit"));
    QL_CONFORM(check, r.readString(root, view, longest, longValue) == u"at the limit");
    QL_CONFORM(check, !r.writeString(root, view, longest, longValue + u"n", u"over"));
    QL_CONFORM(check, !r.readString(root, view, longest, longValue + u"n").has_value());
    // v and the long name make two, so the refused write has added no third.
    QL_CONFORM(check, r.valueNames(root, view, longest).size() == 2);
}

void trailingBackslash(Registry &r, RegistryRoot root, RegistryView view,
                       const std::u16string &base, Checker &check)
{
    // Written with the backslash and read without it: both spellings must reach one key. A leading
    // or doubled backslash is refused instead, see malformedPaths.
    if (!QL_CONFORM(check, r.writeString(root, view, base + u"\\Trail\\", u"v", u"1")))
        return;
    QL_CONFORM(check, r.readString(root, view, base + u"\\Trail", u"v") == u"1");
    QL_CONFORM(check, r.keyExists(root, view, base + u"\\Trail\\"));
    QL_CONFORM(check, r.subkeys(root, view, base) == Names { u"Trail" });
    QL_CONFORM(check, r.deleteTree(root, view, base + u"\\Trail\\"));
    QL_CONFORM(check, !r.keyExists(root, view, base + u"\\Trail"));
}

// The 32-bit and 64-bit views are two registries below HKLM\Software.
void viewsAreSeparate(Registry &r, RegistryRoot root, RegistryView, const std::u16string &base,
                      Checker &check)
{
    // The view of the table row goes unused, as the case names both views itself.
    const std::u16string key = base + u"\\Views";
    if (!QL_CONFORM(check, r.writeString(root, RegistryView::View32, key, u"v", u"32")))
        return;
    // Looks before anything is written to the 64-bit view, when a shared tree would still show the
    // 32-bit value.
    QL_CONFORM(check, !r.readString(root, RegistryView::View64, key, u"v").has_value());
    QL_CONFORM(check, !r.keyExists(root, RegistryView::View64, key));
    QL_CONFORM(check, r.writeString(root, RegistryView::View64, key, u"v", u"64"));
    QL_CONFORM(check, r.readString(root, RegistryView::View32, key, u"v") == u"32");
    QL_CONFORM(check, r.readString(root, RegistryView::View64, key, u"v") == u"64");
    QL_CONFORM(check, r.deleteTree(root, RegistryView::View32, key));
    QL_CONFORM(check, r.readString(root, RegistryView::View64, key, u"v") == u"64");
    QL_CONFORM(check, !r.keyExists(root, RegistryView::View32, key));
}

// Deletes below a key reach its subkeys in the view they were asked for, never the other one.
void viewsAreSeparateBelow(Registry &r, RegistryRoot root, RegistryView, const std::u16string &base,
                           Checker &check)
{
    const std::u16string key = base + u"\\ViewTrees";
    // Deep sits two levels below the key, so the view has to hold at each step down; a delete that
    // lost it would reach the 64-bit keys.
    const std::u16string deep = key + u"\\Sub\\Deep";
    if (!QL_CONFORM(check, r.writeString(root, RegistryView::View32, deep, u"v", u"32"))
        || !QL_CONFORM(check, r.writeString(root, RegistryView::View64, deep, u"v", u"64")))
        return;
    QL_CONFORM(check, r.deleteTree(root, RegistryView::View32, key));
    QL_CONFORM(check, !r.keyExists(root, RegistryView::View32, key));
    QL_CONFORM(check, r.readString(root, RegistryView::View64, deep, u"v") == u"64");

    const std::u16string empty = key + u"\\Empty";
    // Has to make the parent keys anew, as the delete above took the whole 32-bit tree.
    QL_CONFORM(check, r.writeString(root, RegistryView::View32, empty, u"v", u"32"));
    QL_CONFORM(check, r.deleteValue(root, RegistryView::View32, empty, u"v"));
    // The key is now empty in the 32-bit view and gets a value in the 64-bit one. A deleteEmptyKey
    // that looked for values in the wrong view would refuse, and one that deleted there would lose
    // the 64.
    QL_CONFORM(check, r.writeString(root, RegistryView::View64, empty, u"v", u"64"));
    QL_CONFORM(check, r.deleteEmptyKey(root, RegistryView::View32, empty));
    QL_CONFORM(check, !r.keyExists(root, RegistryView::View32, empty));
    QL_CONFORM(check, r.readString(root, RegistryView::View64, empty, u"v") == u"64");
    QL_CONFORM(check, r.deleteTree(root, RegistryView::View64, key));
    QL_CONFORM(check, !r.keyExists(root, RegistryView::View64, key));
}

// HKEY_CURRENT_USER\Software is one tree for both views.
void userViewsAreShared(Registry &r, RegistryRoot root, RegistryView, const std::u16string &base,
                        Checker &check)
{
    const std::u16string key = base + u"\\Shared";
    // The write, the reads and the delete go through different views on purpose; with separate
    // trees the first read would already find nothing.
    if (!QL_CONFORM(check, r.writeString(root, RegistryView::View32, key, u"v", u"both")))
        return;
    QL_CONFORM(check, r.readString(root, RegistryView::View64, key, u"v") == u"both");
    QL_CONFORM(check, r.readString(root, RegistryView::Default, key, u"v") == u"both");
    QL_CONFORM(check, r.deleteTree(root, RegistryView::View64, key));
    QL_CONFORM(check, !r.keyExists(root, RegistryView::View32, key));
}

// A 64-bit program's own view is the 64-bit one.
void defaultViewIs64(Registry &r, RegistryRoot root, RegistryView, const std::u16string &base,
                     Checker &check)
{
    const std::u16string key = base + u"\\Native";
    if (!QL_CONFORM(check, r.writeDword(root, RegistryView::Default, key, u"v", 64)))
        return;
    // The number is stored through Default and has to be seen by naming the 64-bit view, but not
    // the 32-bit one.
    QL_CONFORM(check, r.readDword(root, RegistryView::View64, key, u"v") == 64u);
    QL_CONFORM(check, !r.readDword(root, RegistryView::View32, key, u"v").has_value());
}

struct Behaviour
{
    const char *name;
    // Takes its type from RegistryCase, so the two cannot drift apart.
    decltype(RegistryCase::run) run;
};

struct Place
{
    const char *name;
    RegistryRoot root;
    RegistryView view;
};

} // namespace

const std::vector<RegistryCase> &registryCases()
{
    // The lambda runs on the first call only, and the table then lives until the program ends, so
    // the returned reference stays valid.
    static const std::vector<RegistryCase> cases = [] {
        const Behaviour behaviours[] = {
            { "string round trip", &stringRoundTrip },
            { "dword round trip", &dwordRoundTrip },
            { "default value", &defaultValue },
            { "value types are kept", &typesAreKept },
            { "names ignore letter case", &namesIgnoreCase },
            { "writes create parent keys", &writesCreateParents },
            { "absent key and value", &absentThings },
            { "delete value", &deleteValue },
            { "delete tree", &deleteTree },
            { "delete tree of an empty key", &deleteTreeOfEmptyKey },
            { "delete empty key", &deleteEmptyKey },
            { "list subkeys", &listSubkeys },
            { "malformed key paths are refused", &malformedPaths },
            { "name length limits", &nameLimits },
            { "one trailing backslash is ignored", &trailingBackslash },
        };
        const Place places[] = {
            { "HKCU", RegistryRoot::CurrentUser, RegistryView::Default },
            { "HKCU 64-bit", RegistryRoot::CurrentUser, RegistryView::View64 },
            { "HKCU 32-bit", RegistryRoot::CurrentUser, RegistryView::View32 },
            { "HKLM", RegistryRoot::LocalMachine, RegistryView::Default },
            { "HKLM 64-bit", RegistryRoot::LocalMachine, RegistryView::View64 },
            { "HKLM 32-bit", RegistryRoot::LocalMachine, RegistryView::View32 },
        };
        std::vector<RegistryCase> all;
        // The 15 behaviours and 6 places give 90 cases, with titles such as "string round trip,
        // HKCU 64-bit"; the four added below make 94.
        for (const Behaviour &b : behaviours) {
            for (const Place &p : places)
                all.push_back({ std::string(b.name) + ", " + p.name, p.root, p.view, b.run });
        }
        // These stay out of the pairing because each holds for one root only: the views are
        // separate in HKLM and shared in HKCU.
        all.push_back({ "HKLM views are separate", RegistryRoot::LocalMachine,
                        RegistryView::Default, &viewsAreSeparate });
        all.push_back({ "HKLM views are separate below a key", RegistryRoot::LocalMachine,
                        RegistryView::Default, &viewsAreSeparateBelow });
        all.push_back({ "HKCU views are one tree", RegistryRoot::CurrentUser, RegistryView::Default,
                        &userViewsAreShared });
        all.push_back({ "HKLM default view is the 64-bit view", RegistryRoot::LocalMachine,
                        RegistryView::Default, &defaultViewIs64 });
        return all;
    }();
    return cases;
}

} // namespace ql::conformance
