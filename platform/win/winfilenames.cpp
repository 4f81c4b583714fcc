#include "platform/filenames.h"

namespace ql::platform {

// NTFS and FAT keep the case a name was written in but find it in any case.
bool fileNamesIgnoreCase()
{
    return true;
}

} // namespace ql::platform
