/*
 * Asks Windows whether a file's Authenticode signature holds and who signed it, and reads the
 * product name and version from a file's version resource. Both entry points turn the UTF-8 path
 * into a wide one and call through a table of function pointers that is filled on first use. If an
 * entry of the table is missing or the path cannot be converted, they report failure without
 * touching the file. The signature check is a sequence of verify, read and close on one shared
 * state, and the signer may only be read between verify and close.
 */
#include "platform/codesign.h"
#include "platform/win/winstrings.h"

#include <cstring>
#include <cwchar>
#include <softpub.h>
#include <vector>
#include <wincrypt.h>
#include <windows.h>
#include <wintrust.h>

namespace ql::platform {

namespace {

// The signature and version-resource functions live in DLLs outside the layer's link line;
// they are loaded from the system folder only, once, and kept for the life of the process.
template<typename Function> Function systemFunction(const wchar_t *dll, const char *name)
{
    // The flag limits the search to the system folder, so a DLL of the same name beside the
    // program or in the current folder is not picked up.
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module)
        return nullptr;
    const FARPROC address = GetProcAddress(module, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    // Copies the pointer's bits because the generic FARPROC has a different function type; the
    // assertion above keeps the sizes equal. A name that was not found stays null.
    std::memcpy(&function, &address, sizeof function);
    return function;
}

struct TrustApi
{
    using VerifyTrust = LONG(WINAPI *)(HWND, GUID *, LPVOID);
    using ProvData = CRYPT_PROVIDER_DATA *(WINAPI *)(HANDLE);
    using ProvSigner = CRYPT_PROVIDER_SGNR *(WINAPI *)(CRYPT_PROVIDER_DATA *, DWORD, BOOL, DWORD);
    using ProvCert = CRYPT_PROVIDER_CERT *(WINAPI *)(CRYPT_PROVIDER_SGNR *, DWORD);
    using NameString = DWORD(WINAPI *)(PCCERT_CONTEXT, DWORD, DWORD, void *, LPWSTR, DWORD);

    VerifyTrust verifyTrust = systemFunction<VerifyTrust>(L"wintrust.dll", "WinVerifyTrust");
    ProvData provData = systemFunction<ProvData>(L"wintrust.dll", "WTHelperProvDataFromStateData");
    ProvSigner provSigner
        = systemFunction<ProvSigner>(L"wintrust.dll", "WTHelperGetProvSignerFromChain");
    ProvCert provCert = systemFunction<ProvCert>(L"wintrust.dll", "WTHelperGetProvCertFromChain");
    NameString nameString = systemFunction<NameString>(L"crypt32.dll", "CertGetNameStringW");

    // A single missing function makes the whole table unusable, so callers test this once and then
    // call without further null checks.
    bool complete() const
    {
        return verifyTrust && provData && provSigner && provCert && nameString;
    }
};

struct VersionApi
{
    using InfoSize = DWORD(WINAPI *)(LPCWSTR, LPDWORD);
    using Info = BOOL(WINAPI *)(LPCWSTR, DWORD, DWORD, LPVOID);
    using Query = BOOL(WINAPI *)(LPCVOID, LPCWSTR, LPVOID *, PUINT);

    InfoSize infoSize = systemFunction<InfoSize>(L"version.dll", "GetFileVersionInfoSizeW");
    Info info = systemFunction<Info>(L"version.dll", "GetFileVersionInfoW");
    Query query = systemFunction<Query>(L"version.dll", "VerQueryValueW");

    bool complete() const { return infoSize && info && query; }
};

const TrustApi &trustApi()
{
    // Initialised once, even with several threads calling. A failed lookup is remembered too and
    // not tried again.
    static const TrustApi api;
    return api;
}

const VersionApi &versionApi()
{
    static const VersionApi api;
    return api;
}

// These results say that revocation could not be looked up, not that a certificate was revoked. A
// revoked certificate is not among them and stays a rejection.
bool revocationUnavailable(LONG result)
{
    return result == LONG(CERT_E_REVOCATION_FAILURE) || result == LONG(CRYPT_E_NO_REVOCATION_CHECK)
        || result == LONG(CRYPT_E_REVOCATION_OFFLINE);
}

} // namespace

SignatureCheck checkCodeSignature(const std::string &path)
{
    SignatureCheck check;
    // Starts as rejected, so a path that returns early cannot report trust by omission.
    check.outcome = SignatureCheck::Outcome::Rejected;
    const TrustApi &api = trustApi();
    const std::optional<std::wstring> wide = win::utf8ToWide(path);
    if (!api.complete() || !wide) {
        check.code = std::uint32_t(TRUST_E_SUBJECT_FORM_UNKNOWN);
        return check;
    }
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide->c_str();
    WINTRUST_DATA data {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
    const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
    // Each verify call allocates state that has to be released by a close call with the same
    // structure. This also changes dwStateAction, so a second verify must set it again.
    const auto close = [&] {
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        api.verifyTrust(noWindow, &action, &data);
        data.hWVTStateData = nullptr;
    };

    LONG result = api.verifyTrust(noWindow, &action, &data);
    if (revocationUnavailable(result)) {
        // Revocation data cannot be had (offline): the signature itself still has to hold.
        close();
        // The second attempt drops only the revocation lookup; the file's hash and certificate
        // chain are checked anew, and that result decides.
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwProvFlags = 0;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        result = api.verifyTrust(noWindow, &action, &data);
    }
    if (result != 0) {
        check.code = std::uint32_t(result);
        close();
        return check;
    }
    // Provider, signer and certificate all point into the verification state. Index 0 is the first
    // signer, and its certificate 0 is the signing certificate itself, not an issuer.
    CRYPT_PROVIDER_DATA *provider = api.provData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR *signer = provider ? api.provSigner(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT *certificate = signer ? api.provCert(signer, 0) : nullptr;
    // Verification succeeded but gave no certificate to name, so the caller gets an outcome
    // distinct from both trust and rejection.
    if (!certificate || !certificate->pCert) {
        check.outcome = SignatureCheck::Outcome::NoSigner;
        close();
        return check;
    }
    wchar_t name[256] = {};
    const DWORD written
        = api.nameString(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    check.outcome = SignatureCheck::Outcome::Trusted;
    check.signer = win::fromWide(name, written > 0 ? std::wcslen(name) : 0);
    // Closed only now, since the certificate had to stay valid until its name was read.
    close();
    return check;
}

// All or nothing: a file without a version block, a translation entry or a product name gives
// nullopt, even when the numeric version could be read.
std::optional<VersionResource> readVersionResource(const std::string &path)
{
    const VersionApi &api = versionApi();
    const std::optional<std::wstring> wide = win::utf8ToWide(path);
    if (!api.complete() || !wide)
        return std::nullopt;
    DWORD ignored = 0;
    const DWORD size = api.infoSize(wide->c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    // The pointers from the queries below lead into this buffer, so it has to outlive their use.
    std::vector<unsigned char> buffer(size);
    if (!api.info(wide->c_str(), 0, size, buffer.data()))
        return std::nullopt;

    void *fixedPointer = nullptr;
    UINT fixedLength = 0;
    if (!api.query(buffer.data(), L"\\", &fixedPointer, &fixedLength) || !fixedPointer
        || fixedLength < sizeof(VS_FIXEDFILEINFO))
        return std::nullopt;
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(fixedPointer);

    void *translationPointer = nullptr;
    UINT translationLength = 0;
    if (!api.query(buffer.data(), L"\\VarFileInfo\\Translation", &translationPointer,
                   &translationLength)
        || !translationPointer || translationLength < 4)
        return std::nullopt;
    WORD language = 0;
    WORD codePage = 0;
    // Only the first translation is used: a language and a code page of two bytes each, hence the
    // minimum length of 4 above.
    std::memcpy(&language, translationPointer, 2);
    std::memcpy(&codePage, static_cast<const char *>(translationPointer) + 2, 2);

    wchar_t query[64];
    // Strings are filed under language and code page in hex: 0x0409 and 0x04b0 give
    // \StringFileInfo\040904b0\ProductName. That is 36 characters, well within the 64.
    std::swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\ProductName", unsigned(language),
                  unsigned(codePage));
    void *namePointer = nullptr;
    UINT nameLength = 0;
    if (!api.query(buffer.data(), query, &namePointer, &nameLength) || !namePointer)
        return std::nullopt;
    const auto *name = static_cast<const wchar_t *>(namePointer);
    std::size_t length = nameLength;
    // The reported length counts the terminator and may include padding; trailing nulls are
    // dropped, so "App" with length 4 becomes 3.
    while (length > 0 && name[length - 1] == L'\0')
        --length;

    VersionResource resource;
    // Each 32-bit half packs two numbers, high word first: 0x00020005 and 0x00010000 give 2, 5, 1,
    // 0.
    resource.productVersion
        = { HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
            HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS) };
    resource.productName = win::fromWide(name, length);
    return resource;
}

} // namespace ql::platform
