#!/usr/bin/env bash
# Builds the library, traxctl.exe and the tests for 64-bit and 32-bit Windows with MinGW-w64
# (both at once) and runs them under Wine, each build in turn in one WoW64 prefix: the unit tests on the fake platform, the integration tests of the Windows platform
# (127.0.0.1 and a Wine COM port on a pseudo-terminal), and the Linux black-box tests of
# traxctl driving traxctl.exe. Installs what it needs first (Debian packages, the i386
# architecture for wine32); BUILD_DIR chooses the build folder (build/windows, the 32-bit build
# in its win32/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/windows}"

# shellcheck source=scripts/windows-env.sh
source "$root/scripts/windows-env.sh"
windows_install
windows_environment "$build/wineprefix"
windows_prefix
# One Wine server for the whole run, its services started with no output of ours open (they
# would keep a pipe of a test open until the server ends).
wineserver -p >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine64 cmd.exe /c exit >/dev/null 2>&1 || true

# One build of everything per bitness: GoogleTest from Debian's sources (built once with the
# cross compiler), the library with its tests and the COM component (asked for: a machine that
# cannot make it fails here with the reason), and the library as a DLL with traxctl.exe on it.
# BUILD JOBS: the folder is $build for 64-bit Windows, $build/win32 for 32-bit Windows.
build_for() {
  local dir="$1" toolchain="$2" jobs="$3" gtest="$1/googletest"
  if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
    cmake -S /usr/src/googletest -B "$dir/googletest-build" -G Ninja \
          -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_INSTALL_PREFIX="$gtest" -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$dir/googletest-build" -j"$jobs" >/dev/null
    cmake --install "$dir/googletest-build" >/dev/null
  fi
  cmake -S "$root" -B "$dir/out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGTest_DIR="$gtest/lib/cmake/GTest" \
        -DTRAX_COM=ON -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
  cmake --build "$dir/out" -j"$jobs"
  cmake -S "$root" -B "$dir/dll" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
        -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
  cmake --build "$dir/dll" -j"$jobs" --target traxctl
  cp "$dir/dll/libPrTRAXIUMctl.dll" "$dir/dll/tools/"
}
# name  build folder  toolchain  Wine loader  objdump
targets=("64-bit:$build:$root/cmake/mingw-w64-x86_64.cmake:wine64:x86_64-w64-mingw32-objdump"
         "32-bit:$build/win32:$root/cmake/mingw-w64-i686.cmake:wine:i686-w64-mingw32-objdump")
half=$((($(nproc) + 1) / 2))
pids=()
for t in "${targets[@]}"; do
  IFS=: read -r name dir toolchain _ _ <<<"$t"
  mkdir -p "$dir"
  build_for "$dir" "$toolchain" "$half" >"$dir/build.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  IFS=: read -r name dir _ _ _ <<<"${targets[$i]}"
  if ! wait "${pids[$i]}"; then
    echo "the $name build failed:" >&2
    tail -60 "$dir/build.log" >&2
    failed=1
  fi
done
((failed == 0)) || exit 1

for t in "${targets[@]}"; do
  IFS=: read -r name dir _ wine _ <<<"$t"
  version=$(echo '{"call":"GetVersion","args":[],"id":1}' | $wine "$dir/dll/tools/traxctl.exe" --json)
  if [[ $version != '{"id":1,"call":"GetVersion","result":"VER 3.85f","args":[]}' ]]; then
    echo "$name traxctl.exe on the DLL answered: $version" >&2
    exit 1
  fi
done

# The programs and the DLL need nothing beside them but the system's own DLLs.
for t in "${targets[@]}"; do
  IFS=: read -r name dir _ _ objdump <<<"$t"
  for exe in "$dir/out/tools/traxctl.exe" "$dir/out/tests/windows/trax_win32_tests.exe" \
             "$dir/dll/libPrTRAXIUMctl.dll"; do
    foreign=$($objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
              grep -viE '^(kernel32|user32|ws2_32|msvcrt|advapi32|shell32|ole32|oleaut32)\.dll$' ||
              true)
    if [[ -n $foreign ]]; then
      echo "$exe needs $foreign" >&2
      exit 1
    fi
  done
done

# The serial tests: a COM port of the prefix per build (COM20 for 64-bit, COM21 for 32-bit)
# on a pseudo-terminal that a Linux bridge serves to the Windows tests over 127.0.0.1, so that
# both builds' suites run at once.
g++ -std=c++20 -O1 -Wall -Wextra -o "$build/pty_bridge" "$root/tests/windows/pty_bridge.cpp" -lutil
bridgePids=()
trap 'kill "${bridgePids[@]}" 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
ctestPids=()
for i in "${!targets[@]}"; do
  IFS=: read -r name dir _ _ _ <<<"${targets[$i]}"
  n=$((20 + i))
  "$build/pty_bridge" "$WINEPREFIX" $n 0 >"$dir/pty_bridge.port" &
  bridgePids+=($!)
  for _ in $(seq 50); do [[ -s $dir/pty_bridge.port ]] && break; sleep 0.1; done
  (cd "$dir/out" &&
    TRAX_TEST_COM_PORT=$n TRAX_TEST_COM_BRIDGE="$(head -n1 "$dir/pty_bridge.port")" \
      ctest --output-on-failure -j"$half" --timeout 600) >"$dir/ctest.log" 2>&1 &
  ctestPids+=($!)
done

# One test suite, two binaries: the Linux black-box tests of traxctl (and of traxsim, driven
# by traxctl) run again with traxctl.exe under Wine. Built while the Windows suites run.
linux="${LINUX_BUILD_DIR:-$root/build/release}"
if [[ ! -f $linux/CMakeCache.txt ]]; then
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
fi
cmake --build "$linux" -j"$half" --target trax_tests traxctl traxsim

status=0
for i in "${!targets[@]}"; do
  IFS=: read -r name dir _ _ _ <<<"${targets[$i]}"
  echo "== the $name Windows suites"
  wait "${ctestPids[$i]}" || status=1
  cat "$dir/ctest.log"
done

# A serial device path of this system given to traxctl for port N becomes the prefix's
# COM(100+N) (dosdevices/comM -> path). The builds take their turns: they share the links.
blackbox='*Traxctl*:*Road*:*Traxsim*'
for t in "${targets[@]}"; do
  IFS=: read -r name dir _ wine _ <<<"$t"
  wrapper="$dir/traxctl-wine"
  {
    echo '#!/usr/bin/env bash'
    printf 'exe=%q\n' "$dir/out/tools/traxctl.exe"
    printf 'wine=%q\n' "$wine"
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
exec "$wine" "$exe" "${args[@]}"
WRAPPER
  } >"$wrapper"
  chmod +x "$wrapper"
  echo "== traxctl's black-box tests with the $name traxctl.exe under Wine"
  TRAX_TEST_TRAXCTL="$wrapper" TRAX_TEST_TRAXCTL_SYSTEM=windows \
    "$linux/tests/trax_tests" --gtest_brief=1 \
    --gtest_filter="$blackbox" || status=$?

  # The COM component: registration, a C++ host, VBScript, and the same black-box tests
  # through traxctl.exe --com.
  echo "== the $name COM component"
  TRAX_COM_BITS=${name%-bit} bash "$root/com/tests/run.sh" "$dir" "$linux" "$wrapper" \
    "$blackbox" || status=$?
done

# Both components registered at once in the one prefix: each host finds its own, and the
# removal of one leaves the other.
bash "$root/com/tests/side_by_side.sh" "$build" "$build/win32" || status=$?

exit $status
