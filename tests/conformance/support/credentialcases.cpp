/*
 * Puts a credential vault through writes, reads and removals and checks that what comes back is
 * exactly what went in. Blobs come from pattern(), so a case can build the expected bytes again
 * from a size and a seed instead of keeping a copy. A case that stores something removes it at the
 * end through a checked remove(), which both tests the removal and leaves the target unused; the
 * early returns follow a first write that failed. Limits are taken from the constants of
 * CredentialVault or written out as sizes in the table at the end.
 */
#include "tests/conformance/support/credentialcases.h"

#include <cstddef>

namespace ql::conformance {

namespace {

using platform::Credential;
using platform::CredentialVault;

// Bytes of every value 0..255 in turn, so that nulls and high bytes travel too.
std::vector<std::byte> pattern(std::size_t size, unsigned seed)
{
    std::vector<std::byte> bytes(size);
    // 7 and 256 share no factor, so 256 bytes in a row hold each value once: seed 3 gives 3, 10,
    // 17 and so on. Two seeds below 256 differ at every position. In a blob with seed 3, byte 2400
    // is 163 while byte 0 is 3, so a piece put back in the wrong place shows.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
    return bytes;
}

// The size is a template parameter so that each size becomes a plain function that fits the `run`
// pointer of the table.
template<std::size_t Size>
void roundTrip(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    const Credential written { pattern(Size, 3), u"QuorLaunch" };
    if (!QL_CONFORM(check, vault.write(target, written)))
        return;
    const std::optional<Credential> read = vault.read(target);
    // For size 0 this is the point of the case: an empty blob is still a stored credential and
    // must not read as an absent one.
    if (QL_CONFORM(check, read.has_value())) {
        QL_CONFORM(check, read->blob.size() == Size);
        QL_CONFORM(check, read->blob == written.blob);
        QL_CONFORM(check, read->userName == u"QuorLaunch");
    }
    QL_CONFORM(check, vault.remove(target));
    QL_CONFORM(check, !vault.read(target).has_value());
}

void overLimitRefused(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    QL_CONFORM(
        check,
        !vault.write(target, { pattern(CredentialVault::maxBlobSize + 1, 1), u"QuorLaunch" }));
    // A refused write must leave nothing behind, not even a shortened blob.
    QL_CONFORM(check, !vault.read(target).has_value());
}

void overLimitKeepsOldValue(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    const Credential old { pattern(16, 9), u"QuorLaunch" };
    if (!QL_CONFORM(check, vault.write(target, old)))
        return;
    // 4096 bytes are over the limit. The size has to be refused before the stored entry is
    // touched, or the 16 old bytes would be lost.
    QL_CONFORM(check, !vault.write(target, { pattern(4096, 2), u"QuorLaunch" }));
    const std::optional<Credential> read = vault.read(target);
    if (QL_CONFORM(check, read.has_value()))
        QL_CONFORM(check, read->blob == old.blob);
    QL_CONFORM(check, vault.remove(target));
}

void shorterReplacesLonger(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    if (!QL_CONFORM(check, vault.write(target, { pattern(2400, 4), u"QuorLaunch" })))
        return;
    // The five bytes are 8, 15, 22, 29, 36. The comparison covers the length too, so any rest of
    // the 2400 bytes left behind them would fail it.
    const Credential shorter { pattern(5, 8), u"QuorLaunch" };
    QL_CONFORM(check, vault.write(target, shorter));
    const std::optional<Credential> read = vault.read(target);
    if (QL_CONFORM(check, read.has_value()))
        QL_CONFORM(check, read->blob == shorter.blob);
    QL_CONFORM(check, vault.remove(target));
}

void userNameTravels(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    // The name has 7 UTF-16 units but takes 12 bytes in UTF-8, so a backend that mixes up the two
    // lengths cuts it or reads too far. The escapes keep it independent of the encoding of this
    // source file.
    const Credential written { pattern(3, 0), u"J\u00f6rg \u4e2d\u6587" };
    if (!QL_CONFORM(check, vault.write(target, written)))
        return;
    const std::optional<Credential> read = vault.read(target);
    if (QL_CONFORM(check, read.has_value()))
        QL_CONFORM(check, read->userName == written.userName);
    QL_CONFORM(check, vault.remove(target));
}

void targetsAreSeparate(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    // The two names share all but the last character, so a backend that matches by prefix would
    // remove both with the first.
    const std::u16string first = target + u"/1";
    const std::u16string second = target + u"/2";
    if (!QL_CONFORM(check, vault.write(first, { pattern(10, 1), u"QuorLaunch" })))
        return;
    QL_CONFORM(check, vault.write(second, { pattern(20, 2), u"QuorLaunch" }));
    QL_CONFORM(check, vault.remove(first));
    const std::optional<Credential> read = vault.read(second);
    // Size and seed both differ from those of the first blob, so a mix-up of the two entries
    // cannot pass.
    if (QL_CONFORM(check, read.has_value()))
        QL_CONFORM(check, read->blob == pattern(20, 2));
    QL_CONFORM(check, !vault.read(first).has_value());
    QL_CONFORM(check, vault.remove(second));
}

void absentTarget(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    QL_CONFORM(check, !vault.read(target).has_value());
    // Removing nothing is reported as false, which lets callers tell it from a real removal.
    QL_CONFORM(check, !vault.remove(target));
}

void removeTwice(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    if (!QL_CONFORM(check, vault.write(target, { pattern(1, 1), u"QuorLaunch" })))
        return;
    QL_CONFORM(check, vault.remove(target));
    QL_CONFORM(check, !vault.remove(target));
}

void targetsIgnoreCase(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    // The suffix supplies lower-case letters, so the two spellings differ even when `target`
    // itself has none.
    const std::u16string lower = target + u"/refresh-token/0";
    std::u16string upper = lower;
    for (char16_t &c : upper) {
        // Only a to z are mapped; the digit, the slashes and the hyphen stay, so the suffix
        // becomes /REFRESH-TOKEN/0.
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    if (!QL_CONFORM(check, vault.write(lower, { pattern(1, 1), u"QuorLaunch" })))
        return;
    // Must overwrite the entry written under the lower-case name; the read below then finds two
    // bytes instead of one.
    QL_CONFORM(check, vault.write(upper, { pattern(2, 2), u"QuorLaunch" }));
    const std::optional<Credential> read = vault.read(lower);
    if (QL_CONFORM(check, read.has_value()))
        QL_CONFORM(check, read->blob == pattern(2, 2));
    QL_CONFORM(check, vault.remove(upper));
    QL_CONFORM(check, !vault.read(lower).has_value());
    // A vault that kept two entries would still have one to remove here.
    QL_CONFORM(check, !vault.remove(lower));
}

void targetNamesRefused(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    // The null is added as a counted string, since a literal appended with + would end at its
    // first null. The last name is one character over the limit.
    const std::u16string names[] = {
        u"",
        target + std::u16string(1, u'\0') + u"rest",
        std::u16string(CredentialVault::maxTargetLength + 1, u'x'),
    };
    // Reading and removing must refuse these names as well, not just writing.
    for (const std::u16string &name : names) {
        QL_CONFORM(check, !vault.write(name, { pattern(3, 1), u"QuorLaunch" }));
        QL_CONFORM(check, !vault.read(name).has_value());
        QL_CONFORM(check, !vault.remove(name));
    }
    // The refused name with a null did not reach the name before it.
    QL_CONFORM(check, !vault.read(target).has_value());
}

void userNameLimits(CredentialVault &vault, const std::u16string &target, Checker &check)
{
    QL_CONFORM(check,
               !vault.write(target,
                            { pattern(3, 1),
                              std::u16string(CredentialVault::maxUserNameLength + 1, u'u') }));
    // The count of 11 is 4 letters, the null and 6 letters; without it the string would end before
    // the null and be a valid name.
    QL_CONFORM(check, !vault.write(target, { pattern(3, 1), std::u16string(u"Quor\0Launch", 11) }));
    QL_CONFORM(check, !vault.read(target).has_value());
    // The limit itself is still allowed, and the name must come back in full.
    const std::u16string longest(CredentialVault::maxUserNameLength, u'u');
    if (!QL_CONFORM(check, vault.write(target, { pattern(3, 1), longest })))
        return;
    const std::optional<Credential> read = vault.read(target);
    if (QL_CONFORM(check, read.has_value()))
        QL_CONFORM(check, read->userName == longest);
    QL_CONFORM(check, vault.remove(target));
}

} // namespace

const std::vector<CredentialCase> &credentialCases()
{
    // The round-trip sizes sit on the edges: nothing, one byte, a full part, one byte more than
    // that, and the limit.
    static const std::vector<CredentialCase> cases = {
        { "empty blob", &roundTrip<0> },
        { "one byte", &roundTrip<1> },
        { "one full part of 2400 bytes", &roundTrip<2400> },
        { "2401 bytes", &roundTrip<2401> },
        { "the blob limit of 2560 bytes", &roundTrip<2560> },
        { "one byte over the blob limit is refused", &overLimitRefused },
        { "a refused write keeps the stored value", &overLimitKeepsOldValue },
        { "a shorter value replaces a longer one whole", &shorterReplacesLonger },
        { "non-ASCII user name", &userNameTravels },
        { "targets are independent", &targetsAreSeparate },
        { "absent target reads nothing and deletes false", &absentTarget },
        { "second delete is false", &removeTwice },
        { "target names ignore letter case", &targetsIgnoreCase },
        { "empty, null-holding and overlong targets are refused", &targetNamesRefused },
        { "user name length limit", &userNameLimits },
    };
    return cases;
}

} // namespace ql::conformance
