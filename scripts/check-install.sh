#!/usr/bin/env bash
# Installs a build into a fresh prefix and checks what a package needs of it:
# - install_manifest.txt lists exactly the files under the prefix, and no settings file
#   lands in bin/ (with DESTDIR staging too, where the settings name the final prefix);
# - the installed renderer says the project's version and renders the demo song with the
#   installed settings and patch set, from another directory and with no settings of the
#   user's, to the bytes the build tree's renderer gives; its manual page is clean roff
#   and names every option of --help;
# - with the desktop program: the installed program plays a song with the installed
#   settings (copied to the user's configuration directory, the installed ones left as
#   they are) and no session bus, desktop-file-validate passes on its desktop entry, and
#   its icon is found by name in the installed icon theme.
#   scripts/check-install.sh [BUILD_DIR]             (default: build)
#   scripts/check-install.sh --without-qt [BUILD_DIR]   (default: build-noqt) configures
#       and builds the renderer and its data there with Qt disabled first.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${1:-}" = "--without-qt" ]; then
    build=${2:-build-noqt}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON \
        -DORVASTEL_TESTS=OFF -DORVASTEL_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target orvastel-render orvastel_data
    [ ! -e "$build/bin/orvastel" ] || { echo "check-install: $build has a desktop program" >&2; exit 1; }
else
    build=${1:-build}
fi
build=$(realpath "$build")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
with_qt=0
[ -x "$build/bin/orvastel" ] && with_qt=1

work=$(mktemp -d)
desktop=""
trap '[ -z "$desktop" ] || kill "$desktop" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

# The manifest's list (final names, under DESTDIR when staged) against what is under ROOT.
same_files() {   # same_files MANIFEST ROOT [DESTDIR]
    if ! diff <(sed "s|^|${3:-}|" "$1" | sort) <(find "$2" \( -type f -o -type l \) | sort) >"$work/diff"; then
        head -n 20 "$work/diff" >&2
        fail "install_manifest.txt and the files under $2 differ"
    fi
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
same_files "$build/install_manifest.txt" "$prefix"
count=$(wc -l <"$build/install_manifest.txt")
expected_bin="orvastel-render"
[ "$with_qt" -eq 1 ] && expected_bin="orvastel orvastel-render"
[ "$(ls "$prefix/bin" | sort | tr '\n' ' ')" = "$expected_bin " ] ||
    fail "bin/ holds $(ls "$prefix/bin" | tr '\n' ' '), expected $expected_bin"
ini=$prefix/share/orvastel/Orvastel.ini
grep -qx "PatchPath=$prefix/share/orvastel/patches" "$ini" || fail "$ini does not name the installed patch set"
[ -f "$prefix/share/orvastel/patches/orvastel.cfg" ] || fail "no patch configuration installed"
[ -f "$prefix/share/man/man1/orvastel-render.1" ] || fail "no manual page of orvastel-render"
if [ "$with_qt" -eq 0 ]; then
    [ ! -e "$prefix/share/applications" ] && [ ! -e "$prefix/share/icons" ] ||
        fail "the desktop program's files are installed without the program"
fi
echo "install: $count files, install_manifest.txt lists exactly the files under the prefix"

# Staged, as a package builds: the files under DESTDIR, the settings naming the prefix.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
same_files "$build/install_manifest.txt" "$stage" "$stage"
grep -qx "PatchPath=/usr/share/orvastel/patches" "$stage/usr/share/orvastel/Orvastel.ini" ||
    fail "a staged install's settings do not name /usr/share/orvastel/patches"
rm -rf "$stage"
echo "install: DESTDIR staging lists the staged files, the settings name /usr"

# The installed programs with nothing of the user's: an empty home, no session bus.
mkdir -p "$work/home" "$work/tmp" "$work/run"
chmod 700 "$work/tmp"
clean=(env -i "PATH=$PATH" "HOME=$work/home" "TMPDIR=$work/tmp" "XDG_RUNTIME_DIR=$work/tmp" "LANG=C.UTF-8")
got=$("${clean[@]}" "$prefix/bin/orvastel-render" --version)
[ "$got" = "orvastel-render R$version" ] || fail "--version says '$got'"
song=$build/data/demo.mid
(cd "$work/run" && "${clean[@]}" "$prefix/bin/orvastel-render" -o out "$song" 2>"$work/render.log") ||
    { cat "$work/render.log" >&2; fail "the installed renderer failed"; }
if grep -qi 'unable\|missing\|warning' "$work/render.log"; then
    cat "$work/render.log" >&2
    fail "the installed renderer did not find its settings or patches"
fi
"$build/bin/orvastel-render" -q --ini "$build/bin/Orvastel.ini" -o "$work/reference" "$song"
cmp -s "$work/run/out/demo.wav" "$work/reference/demo.wav" ||
    fail "the installed renderer's demo.wav differs from the build tree's"
echo "installed renderer: R$version, renders the demo with the installed settings and patch set"

# The manual page is clean roff and names every option that --help lists.
page=$prefix/share/man/man1/orvastel-render.1
warnings=$(groff -man -Tascii -ww -z "$page" 2>&1) || true
[ -z "$warnings" ] || fail "$page: $warnings"
text=$(groff -man -Tascii "$page" 2>/dev/null | sed 's/.\x08//g')
grep -q "R$version" <<<"$text" || fail "$page does not name R$version"
for option in $("$build/bin/orvastel-render" --help | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "$page does not describe $option"
done
echo "manual page: names every option of --help"

if [ "$with_qt" -eq 1 ]; then
    desktop-file-validate "$prefix/share/applications/orvastel.desktop" || fail "desktop-file-validate failed"
    echo "desktop entry: desktop-file-validate passes"
    if [ -x "$build/tests/app/find_icon" ]; then
        # The theme's index (hicolor-icon-theme) lies in the system's data directory, as on
        # a desktop; the system must not hold an icon of that name itself.
        ! ls /usr/share/icons/hicolor/*/apps/orvastel.* >/dev/null 2>&1 ||
            fail "/usr/share/icons already has an icon named orvastel"
        XDG_DATA_DIRS=$prefix/share:/usr/share XDG_RUNTIME_DIR=$work/tmp "$build/tests/app/find_icon" orvastel ||
            fail "the icon is not found by name"
    else
        echo "icon: not looked up ($build has no tests)"
    fi
    cp "$ini" "$work/installed.ini"
    # It plays a song handed on its command line to SDL's disk device; sound that is not
    # all zeros means the patch set loaded.
    "${clean[@]}" QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=disk "SDL_DISKAUDIOFILE=$work/disk.raw" \
        "$prefix/bin/orvastel" "$song" >"$work/desktop.log" 2>&1 &
    desktop=$!
    for _ in $(seq 300); do
        [ -s "$work/disk.raw" ] && [ -n "$(head -c 2000000 "$work/disk.raw" | tr -d '\0' | head -c 1)" ] && break
        kill -0 "$desktop" 2>/dev/null || break
        sleep 0.1
    done
    kill -TERM "$desktop" 2>/dev/null || true
    status=0
    wait "$desktop" || status=$?
    desktop=""
    [ "$status" -eq 143 ] || { cat "$work/desktop.log" >&2; fail "the desktop program ended with $status, not 143"; }
    [ -n "$(tr -d '\0' <"$work/disk.raw" | head -c 1)" ] ||
        { cat "$work/desktop.log" >&2; fail "the desktop program played only silence"; }
    user_ini=$work/home/.config/orvastel/Orvastel.ini
    grep -qx "PatchPath=$prefix/share/orvastel/patches" "$user_ini" ||
        fail "the desktop program did not copy the installed settings to $user_ini"
    cmp -s "$ini" "$work/installed.ini" || fail "the desktop program changed the installed settings"
    echo "installed desktop program: plays with the installed settings and patch set, no session bus"
fi
echo "install check passed ($([ "$with_qt" -eq 1 ] && echo "with" || echo "without") the desktop program)"
