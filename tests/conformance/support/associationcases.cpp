/*
 * Runs the association code of the engine against a registry backend and reads the keys back to
 * see what was written, kept and removed. A case receives a registry, a classes root and a
 * Checker, registers or unregisters through a CountingShell, and compares what value() returns.
 * Failed checks are collected in the Checker and seldom end a case, so one broken step can bring
 * several failures with it. Harnesses reach the cases through the table that associationCases()
 * returns.
 */
#include "associationcases.h"

#include "engine/fileassociationcore.h"
#include "platform/shell.h"

namespace ql::conformance {

namespace {

using platform::Registry;
using platform::RegistryRoot;
using platform::RegistryView;

constexpr auto hkcu = RegistryRoot::CurrentUser;
constexpr auto view = RegistryView::Default;

// The path holds a space on purpose: the expected icon and command texts only work for such a path
// because they quote it.
const std::u16string program = u"C:\\Program Files\\QuorLaunch\\QuorLaunch.exe";
const std::u16string description = u"QuorEngine Project";

// Counts the notices instead of passing them on, so a case can check both that a notice was sent
// and that none was.
class CountingShell final : public platform::Shell
{
public:
    void notifyAssociationsChanged() override { ++notices; }
    int notices = 0;
};

// With `name` left empty this reads the key's default value, which is where an extension key names
// its handler. An absent value comes back as nullopt, which differs from a value that is present
// but empty.
std::optional<std::u16string> value(Registry &r, const std::u16string &key,
                                    const std::u16string &name = {})
{
    return r.readString(hkcu, view, key, name);
}

void registersTheLayout(Registry &r, const std::u16string &root, Checker &check)
{
    CountingShell shell;
    // Without a registration the checks below would only repeat this one failure, so the case ends
    // here.
    if (!QL_CONFORM(check, association::registerAssociation(r, shell, root, program, description)))
        return;
    const std::u16string progIdKey = root + u"\\QuorLaunch.QuorEngineProject";
    QL_CONFORM(check, value(r, progIdKey) == description);
    QL_CONFORM(check, value(r, progIdKey + u"\\DefaultIcon") == u"\"" + program + u"\",0");
    // The shell puts the file's path in place of %1; the quotes around it keep a path with spaces
    // together as one argument.
    QL_CONFORM(check,
               value(r, progIdKey + u"\\shell\\open\\command")
                   == u"\"" + program + u"\" --open-project \"%1\"");
    QL_CONFORM(check, value(r, root + u"\\.quorproj") == association::progId());
    // The ProgID is the name of the value here and its data is empty. An absent value would be
    // nullopt, which does not equal an empty string, so this also proves that the value exists.
    QL_CONFORM(check,
               value(r, root + u"\\.quorproj\\OpenWithProgids", association::progId())
                   == std::u16string());
    // The extension had no handler before, so there is nothing to remember.
    QL_CONFORM(check, !value(r, root + u"\\.quorproj", u"QuorLaunchPrevious"));
    QL_CONFORM(check, association::associatedProgId(r, root) == association::progId());
    // Not the real classes root: the shell is not told.
    QL_CONFORM(check, shell.notices == 0);
}

void keepsAndRestoresThePreviousHandler(Registry &r, const std::u16string &root, Checker &check)
{
    CountingShell shell;
    const std::u16string extension = root + u"\\.quorproj";
    // Plays the program that owned the extension first; the empty name is the key's default value.
    QL_CONFORM(check, r.writeString(hkcu, view, extension, u"", u"Other.Handler"));
    QL_CONFORM(check, association::registerAssociation(r, shell, root, program, description));
    // Twice: our own ProgID never becomes the previous handler.
    QL_CONFORM(check, association::registerAssociation(r, shell, root, program, description));
    QL_CONFORM(check, value(r, extension, u"QuorLaunchPrevious") == u"Other.Handler");
    association::unregisterAssociation(r, shell, root);
    QL_CONFORM(check, value(r, extension) == u"Other.Handler");
    QL_CONFORM(check, !value(r, extension, u"QuorLaunchPrevious"));
    QL_CONFORM(check, !r.keyExists(hkcu, view, root + u"\\QuorLaunch.QuorEngineProject"));
    // Registration created this subkey, so it has to go even though the extension key itself stays
    // for the restored handler.
    QL_CONFORM(check, !r.keyExists(hkcu, view, extension + u"\\OpenWithProgids"));
}

void leavesAnotherProgramsHandler(Registry &r, const std::u16string &root, Checker &check)
{
    CountingShell shell;
    const std::u16string extension = root + u"\\.quorproj";
    QL_CONFORM(check, association::registerAssociation(r, shell, root, program, description));
    // Another program takes the extension after the registration. Unregistering therefore has to
    // look at the current default value before it changes it, and may remove only its own ProgID
    // key.
    QL_CONFORM(check, r.writeString(hkcu, view, extension, u"", u"Thief.Project"));
    association::unregisterAssociation(r, shell, root);
    QL_CONFORM(check, value(r, extension) == u"Thief.Project");
    QL_CONFORM(check, !r.keyExists(hkcu, view, root + u"\\QuorLaunch.QuorEngineProject"));
}

void removesEmptyKeysOnly(Registry &r, const std::u16string &root, Checker &check)
{
    CountingShell shell;
    const std::u16string extension = root + u"\\.quorproj";
    QL_CONFORM(check, association::registerAssociation(r, shell, root, program, description));
    association::unregisterAssociation(r, shell, root);
    QL_CONFORM(check, !r.keyExists(hkcu, view, extension));
    QL_CONFORM(check, association::registerAssociation(r, shell, root, program, description));
    // A foreign value in the extension key. It must keep the key alive, while the first round
    // above, without such a value, had to remove the key.
    QL_CONFORM(check,
               r.writeString(hkcu, view, extension, u"Content Type", u"application/x-quorproj"));
    association::unregisterAssociation(r, shell, root);
    QL_CONFORM(check, r.keyExists(hkcu, view, extension));
    // The key stays, but the default value that named our ProgID is gone.
    QL_CONFORM(check, !value(r, extension));
    QL_CONFORM(check, value(r, extension, u"Content Type") == u"application/x-quorproj");
}

void writesOnlyChanges(Registry &r, const std::u16string &root, Checker &check)
{
    // The notices of the real root are what the shell would get; a counting shell stands in.
    CountingShell shell;
    (void)root;
    // Notices are sent for this root only, as registersTheLayout checks with its count of 0 for
    // another one, so the case cannot use `root`.
    const std::u16string real = u"Software\\Classes";
    const std::u16string extension = real + u"\\.quorproj";
    // Taken before the first write, so that the last check can tell whether the user's own state
    // is back, be it a handler or none.
    const std::optional<std::u16string> before = value(r, extension);
    QL_CONFORM(check, association::registerAssociation(r, shell, real, program, description));
    QL_CONFORM(check, shell.notices == 1);
    QL_CONFORM(check, association::registerAssociation(r, shell, real, program, description));
    QL_CONFORM(check, shell.notices == 1);
    // The longer path changes both the icon and the command, yet one registration sends one
    // notice: the count goes from 1 to 2, not to 3.
    QL_CONFORM(check,
               association::registerAssociation(r, shell, real, program + u"x", description));
    QL_CONFORM(check, shell.notices == 2);
    association::unregisterAssociation(r, shell, real);
    QL_CONFORM(check, shell.notices == 3);
    // Nothing is left to remove, so the count stays at 3.
    association::unregisterAssociation(r, shell, real);
    QL_CONFORM(check, shell.notices == 3);
    QL_CONFORM(check, value(r, extension) == before);
}

void longPreviousIsTreatedAsAbsent(Registry &r, const std::u16string &root, Checker &check)
{
    CountingShell shell;
    const std::u16string extension = root + u"\\.quorproj";
    // At 512 characters the name is beyond what registration takes over as a previous handler. It
    // is not saved, so unregistering leaves no default value instead of a cut-off name.
    const std::u16string longName(512, u'h');
    QL_CONFORM(check, r.writeString(hkcu, view, extension, u"", longName));
    QL_CONFORM(check, association::registerAssociation(r, shell, root, program, description));
    QL_CONFORM(check, !value(r, extension, u"QuorLaunchPrevious"));
    association::unregisterAssociation(r, shell, root);
    QL_CONFORM(check, !value(r, extension));
}

} // namespace

const std::vector<AssociationCase> &associationCases()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<AssociationCase> cases {
        { "registration writes the layout", registersTheLayout },
        { "the previous handler is kept and restored", keepsAndRestoresThePreviousHandler },
        { "another program's handler stays", leavesAnotherProgramsHandler },
        { "only empty keys are removed", removesEmptyKeysOnly },
        { "only changes are written and announced", writesOnlyChanges },
        { "a previous handler too long to read counts as absent", longPreviousIsTreatedAsAbsent },
    };
    return cases;
}

} // namespace ql::conformance
