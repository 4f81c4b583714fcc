/*
 * Supplies a small shell-script game and its readme to a ContentBuilder, together with the launch
 * entry that starts the script. Nothing is built here; the caller still runs build().
 */
#include "devservice/demogame.h"

#include "devservice/contentbuilder.h"

#include <QDir>

namespace ql::dev::demogame {

namespace {

// Written whole through a temporary file, so a reader never sees half a report. "ended" comes
// last, once the game has played its seconds.
const char Script[] = R"sh(#!/bin/sh
# A demo game of the local service for this machine: writes down how it was started, then
# plays for a few seconds (--seconds N, default 3).
seconds=3
previous=
for argument in "$@"; do
    [ "$previous" = "--seconds" ] && seconds=$argument
    previous=$argument
done
case $seconds in
    ''|*[!0-9]*) seconds=3 ;;
esac
folder="${XDG_STATE_HOME:-$HOME/.local/state}/quorlaunch-demo-game"
mkdir -p "$folder" || exit 1
report="$folder/last-run.txt"
{
    printf 'folder=%s\n' "$(pwd)"
    for argument in "$@"; do
        printf 'argument=%s\n' "$argument"
    done
} >"$report.part" && mv -f "$report.part" "$report" || exit 1
sleep "$seconds"
printf 'ended\n' >>"$report"
)sh";

const char Readme[] = "%1\n\nA demo game of QuorLaunch's local service. Press Play in QuorLaunch: "
                      "it runs for three seconds and writes how it was started to "
                      "~/.local/state/quorlaunch-demo-game/last-run.txt.\n";

} // namespace

// The script and the readme spell out this same relative path in their own text, so all three must
// change together.
QString reportPath(const QString &stateHome)
{
    return QDir(stateHome).filePath(QStringLiteral("quorlaunch-demo-game/last-run.txt"));
}

void addTo(ContentBuilder &builder, const QString &title)
{
    builder.addFile(Executable, QByteArray(Script), QStringLiteral("0755"));
    // The template is plain ASCII, while the title may hold any characters, hence UTF-8 for the
    // result.
    builder.addFile(QStringLiteral("README.txt"), QString::fromLatin1(Readme).arg(title).toUtf8(),
                    QStringLiteral("0644"));
    // Uses the same path constant as the added script, so the entry points at a file in the
    // manifest.
    builder.addLaunch(title, Executable, Arguments);
}

} // namespace ql::dev::demogame
