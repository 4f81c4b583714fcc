/*
 * Checks the account id and the single-instance name from the platform layer with a table of free
 * functions, each given a Checker to report to. A case asks the platform afresh and shares no
 * state with the others, so their order does not matter. It returns early where a later check
 * would read a name that never came.
 */
#include "tests/conformance/support/identitycases.h"

#include "platform/identity.h"

#include <string>

namespace ql::conformance {

namespace {

void accountIdIsStable(Checker &check)
{
    const std::string id = platform::currentAccountId();
    QL_CONFORM(check, !id.empty());
    QL_CONFORM(check, platform::currentAccountId() == id);
}

void nameCarriesAccount(Checker &check)
{
    std::string error;
    const std::optional<std::string> name = platform::singleInstanceName("QuorLaunch", &error);
    if (!QL_CONFORM(check, name.has_value())) {
        check.note(__FILE__, __LINE__, "reason: " + error);
        return;
    }
    QL_CONFORM(check, name->find(platform::currentAccountId()) != std::string::npos);
    QL_CONFORM(check, name->find("QuorLaunch") != std::string::npos);
    // Two optionals are equal here only if both hold the same name, so a second call that fails is
    // caught too.
    QL_CONFORM(check, platform::singleInstanceName("QuorLaunch") == name);
}

// The prefix brings its own separator: the name ends in the prefix and the account id.
void nameEndsInPrefixAndAccount(Checker &check)
{
    const std::optional<std::string> name = platform::singleInstanceName("QuorLaunch-");
    if (!QL_CONFORM(check, name.has_value()))
        return;
    const std::string tail = "QuorLaunch-" + platform::currentAccountId();
    // Strictly longer: the backend has to put something of its own in front, so a name equal to
    // the tail fails.
    QL_CONFORM(check, name->size() > tail.size());
    QL_CONFORM(check, name->compare(name->size() - tail.size(), tail.size(), tail) == 0);
}

void prefixesDiffer(Checker &check)
{
    const std::optional<std::string> first = platform::singleInstanceName("QuorLaunch");
    // The second prefix begins with the first, so a backend that cuts the prefix short would give
    // equal names.
    const std::optional<std::string> second = platform::singleInstanceName("QuorLaunchTest");
    if (QL_CONFORM(check, first.has_value() && second.has_value()))
        QL_CONFORM(check, *first != *second);
}

} // namespace

const std::vector<IdentityCase> &identityCases()
{
    static const std::vector<IdentityCase> cases = {
        { "account id is stable and not empty", &accountIdIsStable },
        { "single-instance name carries prefix and account", &nameCarriesAccount },
        { "the name ends in prefix and account id", &nameEndsInPrefixAndAccount },
        { "different prefixes give different names", &prefixesDiffer },
    };
    return cases;
}

} // namespace ql::conformance
