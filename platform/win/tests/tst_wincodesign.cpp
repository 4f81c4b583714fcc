// The Windows code-signature and version-resource facility. The files with version resources
// are copies of this test program whose resource is written at run time (UpdateResourceW), so
// no prebuilt binary is needed; none of them is signed.
#include "platform/codesign.h"
#include "platform/filehold.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

using namespace ql;

namespace {

using Bytes = std::vector<char>;

// Fills with zeros up to the next multiple of 4: 30 bytes become 32, and 32 stay 32. The offset
// counts from the start of this buffer, which also holds for nested blocks because versionBlock
// puts children at aligned offsets.
void pad(Bytes &bytes)
{
    while (bytes.size() % 4)
        bytes.push_back(0);
}

void appendWide(Bytes &bytes, const std::u16string &text)
{
    // Low byte first, the order Windows reads UTF-16 in: 0x00e9 is stored as e9 00.
    for (const char16_t c : text) {
        bytes.push_back(char(c & 0xff));
        bytes.push_back(char(c >> 8));
    }
    // The terminating null, two bytes wide. It is part of the stored text, and stringBlock counts
    // it in the value length.
    bytes.push_back(0);
    bytes.push_back(0);
}

// One node of a version resource: length, value length, type, key, value, children.
Bytes versionBlock(const std::u16string &key, const Bytes &value, WORD valueLength, WORD type,
                   const std::vector<Bytes> &children)
{
    // Room for the three WORDs of the header. They are filled in last, because the length is known
    // only once the children are in.
    Bytes block(6, 0);
    appendWide(block, key);
    // The value has to start on a 4-byte boundary. For the key "Translation" the header takes 6
    // bytes and the text with its null 24, so 30 is padded to 32.
    pad(block);
    block.insert(block.end(), value.begin(), value.end());
    for (const Bytes &child : children) {
        // Padding goes before a child and not after it, so the length of a block never counts
        // padding behind its last child. The parent adds what is needed before the next one.
        pad(block);
        block.insert(block.end(), child.begin(), child.end());
    }
    // Covers header, key, padding, value and children. The field is 16 bits wide, so a block has
    // to stay below 65536 bytes.
    const WORD length = WORD(block.size());
    std::memcpy(block.data(), &length, 2);
    // Taken from the caller as it is, since its unit depends on the type: characters for text,
    // bytes for binary data.
    std::memcpy(block.data() + 2, &valueLength, 2);
    std::memcpy(block.data() + 4, &type, 2);
    return block;
}

// A text node, type 1, whose value length counts UTF-16 units with the null. "QuorLaunch" gives
// 11, though its value takes 22 bytes.
Bytes stringBlock(const std::u16string &key, const std::u16string &text)
{
    Bytes value;
    appendWide(value, text);
    return versionBlock(key, value, WORD(text.size() + 1), 1, {});
}

struct ResourceSpec
{
    // Most significant part first, as the version is written: { 0, 5, 0, 7 } is 0.5.0.7.
    WORD version[4] = { 0, 0, 0, 0 };
    std::u16string productName;
    bool withProductName = true;
    bool withTranslation = true;
};

Bytes versionResource(const ResourceSpec &spec)
{
    VS_FIXEDFILEINFO fixed {};
    fixed.dwSignature = 0xFEEF04BD;
    fixed.dwStrucVersion = 0x00010000;
    // The file version differs on purpose: only the product version may count.
    fixed.dwFileVersionMS = MAKELONG(9, 9);
    fixed.dwFileVersionLS = MAKELONG(9, 9);
    // MAKELONG takes the low word first, so the parts go in swapped. { 65535, 12, ... } gives
    // 0xFFFF000C: 65535 in the high word, 12 in the low one.
    fixed.dwProductVersionMS = MAKELONG(spec.version[1], spec.version[0]);
    fixed.dwProductVersionLS = MAKELONG(spec.version[3], spec.version[2]);
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = VFT_APP;
    Bytes fixedBytes(sizeof fixed);
    std::memcpy(fixedBytes.data(), &fixed, sizeof fixed);

    // The company name is there in every resource, so without a product name the table still holds
    // a string and only the one entry is missing.
    std::vector<Bytes> strings { stringBlock(u"CompanyName", u"Quorware") };
    if (spec.withProductName)
        strings.push_back(stringBlock(u"ProductName", spec.productName));
    // The key is the language and code page in hexadecimal and has to match the pair in the
    // Translation value below, 0x0409 and 0x04b0. A reader builds the path to the strings from
    // that pair.
    const Bytes table = versionBlock(u"040904b0", {}, 0, 1, strings);
    std::vector<Bytes> children { versionBlock(u"StringFileInfo", {}, 0, 1, { table }) };
    if (spec.withTranslation) {
        const WORD translation[2] = { 0x0409, 0x04b0 };
        Bytes value(4);
        std::memcpy(value.data(), translation, 4);
        // Binary, so the value length 4 is in bytes: two WORDs, language and then code page.
        const Bytes var = versionBlock(u"Translation", value, 4, 0, {});
        children.push_back(versionBlock(u"VarFileInfo", {}, 0, 1, { var }));
    }
    // The root node carries the fixed version data as its binary value, with the length in bytes,
    // and the string and translation tables as children.
    return versionBlock(u"VS_VERSION_INFO", fixedBytes, WORD(sizeof fixed), 0, children);
}

// A copy of this program carrying the given version resource; empty when it cannot be made.
std::wstring programWithResource(const wintest::TempFolder &folder, const std::wstring &name,
                                 const ResourceSpec *spec)
{
    const std::wstring path = folder.path() + L"\\" + name;
    // FALSE lets the copy replace a file of the same name.
    if (!CopyFileW(wintest::ownProgram().c_str(), path.c_str(), FALSE))
        return std::wstring();
    // Without a spec the plain copy is the result, with whatever resources this program has
    // itself.
    if (!spec)
        return path;
    HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
    if (!update)
        return std::wstring();
    Bytes data = versionResource(*spec);
    const bool ok = UpdateResourceW(update, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1),
                                    MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), data.data(),
                                    DWORD(data.size()));
    // EndUpdateResourceW comes first in the condition so that it runs in both cases: it closes the
    // update handle and, given TRUE, drops a failed change. Success needs both the update and the
    // final write.
    if (!EndUpdateResourceW(update, ok ? FALSE : TRUE) || !ok)
        return std::wstring();
    return path;
}

} // namespace

QL_TEST_CASE(winCodeSignVersionResources)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    {
        testkit::Row row("four parts and an untrimmed product name");
        ResourceSpec spec;
        const WORD version[4] = { 0, 5, 0, 7 };
        std::memcpy(spec.version, version, sizeof version);
        // The spaces around the name must come back unchanged. A reader that trims would hide the
        // difference between this name and the plain one.
        spec.productName = u"  QuorLaunch ";
        const std::wstring path = programWithResource(folder, L"a.exe", &spec);
        REQUIRE(!path.empty());
        const auto resource = platform::readVersionResource(wintest::toUtf8(path));
        REQUIRE(resource.has_value());
        CHECK_EQ(resource->productVersion[0], 0);
        CHECK_EQ(resource->productVersion[1], 5);
        CHECK_EQ(resource->productVersion[2], 0);
        CHECK_EQ(resource->productVersion[3], 7);
        CHECK_EQ(resource->productName, std::u16string(u"  QuorLaunch "));
    }
    {
        testkit::Row row("large parts");
        ResourceSpec spec;
        // Two parts lie above 32767. Read as signed 16-bit numbers, 65535 would turn into -1 and
        // 40000 into -25536.
        const WORD version[4] = { 65535, 12, 40000, 1 };
        std::memcpy(spec.version, version, sizeof version);
        spec.productName = u"QuorLaunch";
        const std::wstring path = programWithResource(folder, L"b.exe", &spec);
        REQUIRE(!path.empty());
        const auto resource = platform::readVersionResource(wintest::toUtf8(path));
        REQUIRE(resource.has_value());
        CHECK_EQ(resource->productVersion[0], 65535);
        CHECK_EQ(resource->productVersion[2], 40000);
    }
    {
        testkit::Row row("no translation table");
        ResourceSpec spec;
        spec.productName = u"QuorLaunch";
        // The string table with its product name is still in the file; only the pair that says
        // where to look is gone. The reader is expected to give no result and not to try a
        // language by itself.
        spec.withTranslation = false;
        const std::wstring path = programWithResource(folder, L"c.exe", &spec);
        REQUIRE(!path.empty());
        CHECK(!platform::readVersionResource(wintest::toUtf8(path)).has_value());
    }
    {
        testkit::Row row("no product name");
        ResourceSpec spec;
        // The version numbers are still there, yet the expected result is nothing at all, not a
        // version with an empty name.
        spec.withProductName = false;
        const std::wstring path = programWithResource(folder, L"d.exe", &spec);
        REQUIRE(!path.empty());
        CHECK(!platform::readVersionResource(wintest::toUtf8(path)).has_value());
    }
    {
        testkit::Row row("not a program");
        const std::wstring path = folder.path() + L"\\text.exe";
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        REQUIRE(file != INVALID_HANDLE_VALUE);
        DWORD written = 0;
        // Ten bytes that begin like a program and then stop, so a look at the first two letters is
        // not enough to refuse the file.
        WriteFile(file, "MZ nothing", 10, &written, nullptr);
        // The handle was opened with share mode 0, so it has to be closed before the reader can
        // open the file.
        CloseHandle(file);
        CHECK(!platform::readVersionResource(wintest::toUtf8(path)).has_value());
    }
    {
        testkit::Row row("missing file");
        CHECK(!platform::readVersionResource(folder.utf8Path() + "\\missing.exe").has_value());
    }
}

QL_TEST_CASE(winCodeSignUnsignedFilesAreRefused)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    ResourceSpec spec;
    spec.productName = u"QuorLaunch";
    const std::wstring program = programWithResource(folder, L"QuorLaunch-0.5.0-Setup.exe", &spec);
    REQUIRE(!program.empty());
    // One file without a signature and one that doesn't exist. Both have to end as Rejected with a
    // nonzero code and no signer; the code tells them apart and goes into the note.
    for (const std::wstring &path : { program, folder.path() + L"\\missing.exe" }) {
        // Cuts off the temporary folder and the backslash after it, which leaves the file name as
        // the row's label. Both paths start with that folder.
        testkit::Row row(wintest::toUtf8(path.substr(folder.path().size() + 1)));
        const platform::SignatureCheck check = platform::checkCodeSignature(wintest::toUtf8(path));
        CHECK(check.outcome == platform::SignatureCheck::Outcome::Rejected);
        CHECK(check.code != 0);
        CHECK(check.signer.empty());
        // "0x", eight digits and the null take 11 bytes, so 16 are enough for a 32-bit code.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(check.code));
        testkit::note(std::string("signature check result ") + code);
    }
}

// The self-updater checks a setup while holding it against changes: the checks must read a
// held file as they read any other, and give the same answers.
QL_TEST_CASE(winCodeSignChecksReadAHeldFile)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    ResourceSpec spec;
    const WORD version[4] = { 0, 6, 1, 0 };
    std::memcpy(spec.version, version, sizeof version);
    spec.productName = u"QuorLaunch";
    const std::wstring path = programWithResource(folder, L"QuorLaunch-0.6.1-Setup.exe", &spec);
    REQUIRE(!path.empty());
    // The answer for the free file, taken before the hold exists, to compare the held one against.
    const platform::SignatureCheck free = platform::checkCodeSignature(wintest::toUtf8(path));
    std::string error;
    // The hold lasts until the end of the case, so the version read and the second signature check
    // both run while it is in force.
    const std::unique_ptr<platform::FileHold> hold
        = platform::holdFile(wintest::toUtf8(path), &error);
    REQUIRE(hold);
    const auto resource = platform::readVersionResource(wintest::toUtf8(path));
    REQUIRE(resource.has_value());
    CHECK_EQ(resource->productVersion[1], 6);
    CHECK_EQ(resource->productVersion[2], 1);
    CHECK_EQ(resource->productName, std::u16string(u"QuorLaunch"));
    const platform::SignatureCheck held = platform::checkCodeSignature(wintest::toUtf8(path));
    CHECK(held.outcome == free.outcome);
    CHECK_EQ(held.code, free.code);
    // Equal codes alone would also pass if both checks had failed to open the file. This one makes
    // sure the held file was not turned away for sharing.
    CHECK(held.code != std::uint32_t(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)));
}
