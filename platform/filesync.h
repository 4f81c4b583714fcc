#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ql::platform {

// Making freshly written files durable as one batch. Writing many files and syncing each one as
// it is closed makes every writer wait for the disk in turn; starting the write-back of each file
// when it is closed and syncing the batch afterwards lets the disk work while the writers go on.
// Paths are UTF-8.

// Asks the system to start writing the data of the closed file at `path` to the disk, without
// waiting for it. Only a hint: where the system has no such call it does nothing, and a failure
// is ignored (syncFiles() still makes the data durable). Any thread.
void startWriteBack(const std::string &path);

// Returns once the data of every file in `paths` is on the disk, as a sync of each one on its
// own would. Stops at the first file that cannot be opened or synced: returns false, sets
// `error` to the system's text and `failed` to that file's index in `paths`. A path that is a
// symbolic link fails rather than syncing what it points at. Any thread; it waits for the disk.
bool syncFiles(const std::vector<std::string> &paths, std::string *error = nullptr,
               std::size_t *failed = nullptr);

} // namespace ql::platform
