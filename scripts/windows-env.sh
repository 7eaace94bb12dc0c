# Sourced by the scripts that build for Windows and run the builds under Wine
# (test-windows.sh, bench.sh): what they install, Wine's environment, the WoW64 prefix.

# What a Windows build and its run under Wine need, installed where missing.
# wine64-tools: widl, which compiles the COM component's type library; wine32:i386: the
# loader and the 32-bit half of a WoW64 prefix (Debian's i386 architecture is added for it).
windows_install() {
  local packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
                  wine64 wine wine32:i386 wine64-tools googletest libasio-dev nlohmann-json3-dev
                  libcli11-dev "$@")
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo
    sudo=$([[ $(id -u) == 0 ]] || echo sudo)
    dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >&2
  fi
}

# Wine's environment for a prefix of the build's own (never the user's ~/.wine).
windows_environment() {
  export PATH="/usr/lib/wine:$PATH"
  export WINEDEBUG=-all
  export WINEPREFIX="$1"
  export WINEARCH=win64
  # Wine takes the system's ANSI code page from the locale: Windows-1252 in the C locale, which
  # the tests expect of the default (one test runs in other locales on purpose).
  export LC_ALL=C.UTF-8
  # No desktop integration, no Mono or Gecko installer dialogs in a fresh prefix.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
}

# The WoW64 prefix, made once (about ten seconds); a 64-bit-only one made before wine32 was
# installed is made anew.
windows_prefix() {
  if [[ ! -f $WINEPREFIX/drive_c/windows/syswow64/regsvr32.exe ]]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
}
