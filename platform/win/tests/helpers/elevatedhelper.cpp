// A program whose manifest requires administrator rights, for the process start's elevation
// path: it writes its working folder to "ran.txt" there and exits with code 7.
#include <windows.h>

int main()
{
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    HANDLE file = CreateFileW(L"ran.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, folder, length * sizeof(wchar_t), &written, nullptr);
        CloseHandle(file);
    }
    return 7;
}
