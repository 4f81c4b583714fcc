#pragma once

#include <QString>

// The first problem with making a new project folder `name` in the location `parentDir`, as the
// sentence the user reads, or "" when there is none. In order: no name ("Name the project."), a
// name that is not a letter and then at most 63 letters, digits, "_" or "-" ("Use letters,
// digits, _ and -, starting with a letter."), a name Windows keeps for a device ("%1 is a name
// Windows keeps for devices. Choose another name."), a location that is blank or not absolute
// ("Choose where to put it."), a file or folder of that name already there ("%1 already has a %2
// folder."). The texts are the sample library's. GUI thread: tests whether one path exists.
QString newProjectProblem(const QString &name, const QString &parentDir);
