#pragma once

#include <QString>

namespace ql::dev {

class ContentBuilder;

// A game of the demo catalogue that runs on this machine: a shell script that writes how it was
// started (its folder and each argument) and then plays for a few seconds, so that Play, the
// running state and the playtime report can be seen and tested without a Windows program.
namespace demogame {

// The manifest path of the script and the arguments of its launch entry.
inline const QString Executable = QStringLiteral("bin/game.sh");
inline const QString Arguments = QStringLiteral("--windowed --seconds 3");

// Where a run writes its report: "last-run.txt" in the folder "quorlaunch-demo-game" of the
// user's state folder ($XDG_STATE_HOME, else ~/.local/state), never inside the install folder,
// so an uninstall leaves nothing behind. `stateHome` is that state folder.
QString reportPath(const QString &stateHome);

// Adds the game's files (the script with mode "0755" and a readme naming `title`) and its launch
// entry, named `title`.
void addTo(ContentBuilder &builder, const QString &title);

} // namespace demogame

} // namespace ql::dev
