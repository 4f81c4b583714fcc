#pragma once

namespace ql::platform {

// How many association-changed notices this process has sent through any shell of this system
// (posix records them instead of telling a desktop shell). Thread-safe.
int associationNoticeCount();

} // namespace ql::platform
