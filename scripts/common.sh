# shellcheck shell=bash
# Shared by the scripts in this folder, which source it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() {
    printf '==> %s\n' "$*" >&2
}

die() {
    printf '%s: %s\n' "$(basename "$0")" "$*" >&2
    exit 1
}

# Prints the comment at the top of the calling script.
usage() {
    sed -n '2,/^[^#]/s/^# \?//p' "$0"
}

as_root() {
    if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

install_packages() {
    local package missing=()
    while read -r package; do
        [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] || missing+=("$package")
    done <"$root/scripts/packages.txt"
    ((${#missing[@]} > 0)) || return 0

    say "Installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Builds the given targets of a preset, or all of them. The log is shown only when the build fails.
build() {
    local preset=$1 log
    shift
    say "Building $preset"
    mkdir -p "$root/build"
    log=$root/build/$preset.log
    {
        { [[ -f $root/build/$preset/build.ninja ]] || cmake -S "$root" --preset "$preset"; } &&
            cmake --build "$root/build/$preset" --target "${@:-all}"
    } >"$log" 2>&1 || {
        grep -v '^\[[0-9/]*\] ' "$log" >&2
        die "the $preset build failed"
    }
}

# Makes Wine ready for this script and its children, and takes it down when no script needs it any more.
use_wine() {
    [[ -z ${NIMO_WINE_RUNNING:-} ]] || return 0
    export NIMO_WINE_RUNNING=1
    export WINEPREFIX=$root/build/wine WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
    # The stand-ins beside a program go before Wine's own libraries; a crash ends the program, with no debugger.
    export WINEDLLOVERRIDES='winscard,ncrypt,bcrypt,crypt32=n,b;mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d'
    unset DISPLAY

    mkdir -p "$WINEPREFIX"
    # Scripts that run at the same time share the prefix. Each holds this lock, and the last to leave stops Wine.
    exec 9>"$WINEPREFIX.lock"
    flock --shared 9
    at_exit 'flock --unlock 9; flock --nonblock 9 && { wineserver --kill 2>/dev/null; wineserver --wait; }'
    wineserver --persistent 9>&- 2>/dev/null || true
    [[ -f $WINEPREFIX/system.reg ]] || say "Creating the Wine prefix"
    # Wine's services start here, where they cannot inherit a test's output and keep it open.
    wine wineboot 9>&- </dev/null >/dev/null 2>&1 || die "Wine does not start"
    # A new prefix poses as Windows 7, which has no reader icons or device types.
    grep -qs '^"Version"="win10"' "$WINEPREFIX/user.reg" ||
        wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f 9>&- </dev/null >/dev/null
    # The driver loads a card module from the system directory only.
    ln -sf "$root/build/win64/bin/system32/nimotestcard.dll" "$WINEPREFIX/drive_c/windows/system32/"
}

exit_commands=()

# Runs a command when the script ends, however it ends; the last one registered runs first.
at_exit() {
    exit_commands=("$1" "${exit_commands[@]}")
    trap run_exit_commands EXIT
}

run_exit_commands() {
    local status=$? command
    set +e
    trap '' HUP INT TERM
    for command in "${exit_commands[@]}"; do
        eval "$command"
    done
    exit "$status"
}
