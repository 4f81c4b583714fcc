#pragma once

namespace ql::platform {

// Whether this operating system's file systems treat names that differ only in letter case as
// the same file or folder (true on Windows, false here). Callers that compare paths the user
// chose ask this instead of testing the operating system themselves.
bool fileNamesIgnoreCase();

} // namespace ql::platform
