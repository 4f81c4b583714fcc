#!/usr/bin/env bash
# Runs qmllint over the interface's QML and fails, naming each, on any warning but one kind: the
# access to a back-end singleton that the program registers at start-up (App, Engine, Projects,
# Samples, Packs, Learn, SystemScheme), which no type information can describe ahead of the run.
#
# It reads the module as a build made it, because the build writes the type information of the
# C++ items and the generated BuildSettings: give the build folder (default build/ci) after
# building it.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

build=${1:-build/ci}
module="$build/qml/QuorLaunch"
runtime_singletons="App Engine Projects Samples Packs Learn SystemScheme"

qmllint=""
for candidate in "$(command -v qmllint6 || true)" \
    "$(qtpaths6 --query QT_HOST_BINS 2>/dev/null || true)/qmllint" /usr/lib/qt6/bin/qmllint; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && [ ! -d "$candidate" ]; then
        qmllint=$candidate
        break
    fi
done
if [ -z "$qmllint" ]; then
    echo "lint-qml: qmllint is missing (package qt6-declarative-dev-tools)" >&2
    exit 1
fi
if [ ! -f "$module/qmldir" ] || [ ! -f "$module/QuorLaunch.qmltypes" ]; then
    echo "lint-qml: $module holds no built module: build $build first" >&2
    exit 1
fi

# The module folder holds the build's copies of the sources; a copy that differs from its source
# would have the lint read old text.
files=()
for source in qml/*.qml; do
    copy="$module/$(basename "$source")"
    if ! cmp -s "$source" "$copy"; then
        echo "lint-qml: $copy is not a copy of $source: build $build first" >&2
        exit 1
    fi
    files+=("$copy")
done
files+=("$module/BuildSettings.qml")

set +e
output=$(cd "$module" && "$qmllint" -I .. "${files[@]##*/}" 2>&1)
set -e

# Each warning is one line "Warning: File.qml:line:column: message", followed by the source line
# and a marker, or, for a failed import, by a block of its own. The allowed ones are unqualified
# accesses whose name, read at that place of the file, is a runtime singleton.
report=$(printf '%s\n' "$output" | awk -v module="$module" -v singletons="$runtime_singletons" '
    BEGIN {
        n = split(singletons, names, " ")
        for (i = 1; i <= n; ++i)
            allowed[names[i]] = 1
    }
    function nameAt(file, line, column,    text, i, rest) {
        i = 0
        text = ""
        while ((getline rest < (module "/" file)) > 0) {
            if (++i == line) {
                text = rest
                break
            }
        }
        close(module "/" file)
        rest = substr(text, column)
        if (match(rest, /^[A-Za-z_][A-Za-z0-9_]*/))
            return substr(rest, 1, RLENGTH)
        return ""
    }
    /^(Warning|Error): / {
        if (match($0, /^Warning: [^:]+\.qml:[0-9]+:[0-9]+: Unqualified access$/)) {
            split(substr($0, 10), at, ":")
            if (nameAt(at[1], at[2] + 0, at[3] + 0) in allowed) {
                ++singletonAccesses
                skip = 2
                next
            }
        }
        ++bad
        if (match($0, /^(Warning|Error): [A-Za-z]+\.qml:/))
            sub(/^(Warning|Error): /, "&qml/")
        print
        skip = 0
        next
    }
    skip > 0 { --skip; next }
    /^(Info): / { skip = 2; next }
    bad > 0 { print }
    END { printf "%d %d\n", bad + 0, singletonAccesses + 0 > "/dev/stderr" }
' 2>"$build/lint-qml.counts")
read -r bad singleton_accesses <"$build/lint-qml.counts"
rm -f "$build/lint-qml.counts"

if [ "$bad" -ne 0 ]; then
    printf '%s\n' "$report" >&2
    echo "lint-qml: $bad warning(s) in qml/ (beyond $singleton_accesses accesses to the runtime singletons)" >&2
    exit 1
fi
echo "lint-qml: ${#files[@]} files clean but for $singleton_accesses accesses to the runtime singletons"
