/*
 * Answers that file names are case-sensitive, without asking the file system.
 */
#include "platform/filenames.h"

namespace ql::platform {

bool fileNamesIgnoreCase()
{
    return false;
}

} // namespace ql::platform
