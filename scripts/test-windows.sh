#!/usr/bin/env bash
# Builds the library, traxctl.exe and the tests for Windows with MinGW-w64 and runs them under
# Wine: the unit tests on the fake platform, the integration tests of the Windows platform
# (127.0.0.1 and a Wine COM port on a pseudo-terminal), and the Linux black-box tests of
# traxctl driving traxctl.exe. Installs what it needs first (Debian packages); BUILD_DIR
# chooses the build folder (build/windows).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/windows}"

packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine64 wine googletest libasio-dev
          nlohmann-json3-dev libcli11-dev)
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

cmake -S "$root" -B "$build/out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGTest_DIR="$gtest/lib/cmake/GTest" \
      -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
cmake --build "$build/out" -j"$(nproc)"

status=0
(cd "$build/out" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?

# One test suite, two binaries: the Linux black-box tests of traxctl (and of traxsim, driven
# by traxctl) run again with traxctl.exe under Wine. A serial device path of this system
# given to traxctl becomes the prefix's COM port of that number (dosdevices/comN -> path).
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
     ((BASH_REMATCH[1] >= 1 && BASH_REMATCH[1] <= 255)); then
    n=${BASH_REMATCH[1]}
    ln -sfn "${BASH_REMATCH[2]}" "$WINEPREFIX/dosdevices/com$n"
    a="$n="'\\.\COM'"$n"
  fi
  args+=("$a")
  prev=$a
done
exec wine64 "$exe" "${args[@]}"
WRAPPER
} >"$wrapper"
chmod +x "$wrapper"
echo "== traxctl's black-box tests with traxctl.exe under Wine"
TRAX_TEST_TRAXCTL="$wrapper" TRAX_TEST_TRAXCTL_SYSTEM=windows \
  "$linux/tests/trax_tests" --gtest_brief=1 \
  --gtest_filter='*Traxctl*:*Road*:*Traxsim*' || status=$?

# The COM component: registration, a C++ host, VBScript, and the same black-box tests through
# traxctl.exe --com.
bash "$root/com/tests/run.sh" "$build" "$linux" "$wrapper" || status=$?

wineserver -k 2>/dev/null || true
exit $status
