#!/usr/bin/env bash
# Builds the library, traxctl.exe and the tests for Windows with MinGW-w64 and runs them under
# Wine: the unit tests on the fake platform, the integration tests of the Windows platform
# (127.0.0.1 and a Wine COM port on a pseudo-terminal), and the Linux black-box tests of
# traxctl driving traxctl.exe. Installs what it needs first (Debian packages); BUILD_DIR
# chooses the build folder (build/windows).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/windows}"

# wine64-tools: widl, which compiles the COM component's type library.
packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine64 wine wine64-tools googletest
          libasio-dev nlohmann-json3-dev libcli11-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=$([[ $(id -u) == 0 ]] || echo sudo)
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
export PATH="/usr/lib/wine:$PATH"
export WINEDEBUG=-all
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
# Wine takes the system's ANSI code page from the locale: Windows-1252 in the C locale, which
# the tests expect of the default (one test runs in other locales on purpose).
export LC_ALL=C.UTF-8
# No desktop integration, no Mono or Gecko installer dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# GoogleTest from Debian's sources, built once with the cross compiler.
gtest="$build/googletest"
if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$gtest" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$build/googletest-build" -j"$(nproc)" >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
fi

# The Wine prefix, made once (about ten seconds).
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# One Wine server for the whole run, its services started with no output of ours open (they
# would keep a pipe of a test open until the server ends).
wineserver -p >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine64 cmd.exe /c exit >/dev/null 2>&1 || true

# The COM component is asked for: a machine that cannot make it fails here with the reason.
cmake -S "$root" -B "$build/out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGTest_DIR="$gtest/lib/cmake/GTest" \
      -DTRAX_COM=ON -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
cmake --build "$build/out" -j"$(nproc)"

# The library also as a DLL, with traxctl.exe on it.
cmake -S "$root" -B "$build/dll" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
      -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
cmake --build "$build/dll" -j"$(nproc)" --target traxctl
cp "$build/dll/libPrTRAXIUMctl.dll" "$build/dll/tools/"
version=$(echo '{"call":"GetVersion","args":[],"id":1}' | wine64 "$build/dll/tools/traxctl.exe" --json)
if [[ $version != '{"id":1,"call":"GetVersion","result":"VER 3.85f","args":[]}' ]]; then
  echo "traxctl.exe on the DLL answered: $version" >&2
  exit 1
fi

# The programs and the DLL need nothing beside them but the system's own DLLs.
for exe in "$build/out/tools/traxctl.exe" "$build/out/tests/windows/trax_win32_tests.exe" \
           "$build/dll/libPrTRAXIUMctl.dll"; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
            grep -viE '^(kernel32|user32|ws2_32|msvcrt|advapi32|shell32|ole32|oleaut32)\.dll$' || true)
  if [[ -n $foreign ]]; then
    echo "$exe needs $foreign" >&2
    exit 1
  fi
done

# The serial tests: the prefix's COM20 on a pseudo-terminal that a Linux bridge serves to
# the Windows tests over 127.0.0.1.
g++ -std=c++20 -O1 -Wall -Wextra -o "$build/pty_bridge" "$root/tests/windows/pty_bridge.cpp" -lutil
bridgeOut="$build/pty_bridge.port"
"$build/pty_bridge" "$WINEPREFIX" 20 0 >"$bridgeOut" &
bridgePid=$!
trap 'kill "$bridgePid" 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
for _ in $(seq 50); do [[ -s $bridgeOut ]] && break; sleep 0.1; done
export TRAX_TEST_COM_PORT=20 TRAX_TEST_COM_BRIDGE="$(head -n1 "$bridgeOut")"

status=0
(cd "$build/out" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?

# One test suite, two binaries: the Linux black-box tests of traxctl (and of traxsim, driven
# by traxctl) run again with traxctl.exe under Wine. A serial device path of this system
# given to traxctl for port N becomes the prefix's COM(100+N) (dosdevices/comM -> path).
linux="${LINUX_BUILD_DIR:-$root/build/release}"
if [[ ! -f $linux/CMakeCache.txt ]]; then
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
fi
cmake --build "$linux" -j"$(nproc)" --target trax_tests traxctl traxsim
wrapper="$build/traxctl-wine"
{
  echo '#!/usr/bin/env bash'
  printf 'exe=%q\n' "$build/out/tools/traxctl.exe"
  cat <<'WRAPPER'
args=()
prev=
for a in "$@"; do
  if [[ $prev == --serial-device && $a =~ ^([0-9]+)=(/.*)$ ]] &&
     ((BASH_REMATCH[1] >= 1 && BASH_REMATCH[1] <= 155)); then
    # COM(100+N): Wine links the low COM ports to the system's serial devices itself.
    n=${BASH_REMATCH[1]}
    com=$((100 + n))
    ln -sfn "${BASH_REMATCH[2]}" "$WINEPREFIX/dosdevices/com$com"
    a="$n="'\\.\COM'"$com"
  fi
  args+=("$a")
  prev=$a
done
exec wine64 "$exe" "${args[@]}"
WRAPPER
} >"$wrapper"
chmod +x "$wrapper"
echo "== traxctl's black-box tests with traxctl.exe under Wine"
blackbox='*Traxctl*:*Road*:*Traxsim*'
TRAX_TEST_TRAXCTL="$wrapper" TRAX_TEST_TRAXCTL_SYSTEM=windows \
  "$linux/tests/trax_tests" --gtest_brief=1 \
  --gtest_filter="$blackbox" || status=$?

# The COM component: registration, a C++ host, VBScript, and the same black-box tests through
# traxctl.exe --com.
bash "$root/com/tests/run.sh" "$build" "$linux" "$wrapper" "$blackbox" || status=$?

exit $status
