#!/usr/bin/env bash
# The COM component under Wine, as a Windows host meets it:
#   1. per-user registration (regsvr32 /n /i:user) creates the control, and its removal
#      leaves nothing behind;
#   2. regsvr32 registers it for every user; the C++ host test (type library, late binding,
#      events of every family, siting in AtlAxWin) runs whole, and the cycles test lives the
#      control's whole life ten thousand times with memory and handles flat;
#   3. a VBScript run by Wine's cscript drives it against traxsim on 127.0.0.1;
#   4. traxctl's black-box tests of the JSON mode run again with traxctl.exe --com;
#   5. regsvr32 /u leaves the registry as it was before.
#
#   com/tests/run.sh WINDOWS_BUILD LINUX_BUILD TRAXCTL_WINE [FILTER]
# WINDOWS_BUILD is the build folder of scripts/test-windows.sh (its out/ holds the build),
# LINUX_BUILD the Linux build with trax_tests and traxsim, TRAXCTL_WINE the script that runs
# traxctl.exe under Wine, FILTER the GoogleTest filter of the black-box tests that it runs.
# WINEPREFIX and PATH are set by the caller; TRAX_COM_BITS (64 or 32) tells which build it is,
# and the programs of that bitness register and drive it (a 32-bit build: the prefix's
# syswow64 regsvr32 and cscript, the 32-bit view of the registry).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
linux="$2"
traxctl_wine="$3"
filter="${4:-*Traxctl*:*Road*:*Traxsim*}"
out="$build/out"
dll="$out/com/PrTRAXIUMctl.dll"
bits="${TRAX_COM_BITS:-64}"
if [[ $bits == 32 ]]; then
  wine=wine system='C:\windows\syswow64'
else
  wine=wine64 system='C:\windows\system32'
fi
view="/reg:$bits"
regsvr32() { "$wine" "$system\\regsvr32.exe" "$@"; }
reg() { wine64 reg "$@" "$view"; }
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

clsid='{E67D8C16-140B-4B54-937B-4083D16F4717}'
keys=("CLSID\\$clsid" 'PrTRAXIUMctl.TRAXIUMctl' 'PrTRAXIUMctl.TRAXIUMctl.1'
      'TypeLib\{70D58C3D-726B-41B9-83D7-135237F2FAA4}'
      'Interface\{6A09A732-1F20-41BC-8C29-A4FDAF423C7E}'
      'Interface\{4CE5ABD4-16D2-4372-B696-DF809B44D44A}')
ids='E67D8C16-140B-4B54-937B-4083D16F4717|70D58C3D-726B-41B9-83D7-135237F2FAA4'
ids+='|6A09A732-1F20-41BC-8C29-A4FDAF423C7E|4CE5ABD4-16D2-4372-B696-DF809B44D44A'
# How many of the component's trees exist below ROOT\Software\Classes.
present() {
  local n=0 k
  for k in "${keys[@]}"; do
    # The class and the interfaces are in the build's view, the rest is shared by both.
    case $k in
      CLSID* | Interface*) reg query "$1\\Software\\Classes\\$k" >/dev/null 2>&1 ;;
      *) wine64 reg query "$1\\Software\\Classes\\$k" >/dev/null 2>&1 ;;
    esac && n=$((n + 1))
  done
  echo $n
}
# The classes of ROOT (HKLM or HKCU) as text, for comparing before and after.
classes() {
  local f="$build/classes-$1.reg"
  reg export "$1\\Software\\Classes" "$f" /y >/dev/null 2>&1
  iconv -f UTF-16 -t UTF-8 "$f" | tr -d '\r'
}
# The Version of each interface's TypeLib key names a version key of the type library (both
# major.minor in hex), as the automation marshaller looks the library up.
typelib_versions() {
  local classes="$1\\Software\\Classes" iid version
  for iid in 6A09A732-1F20-41BC-8C29-A4FDAF423C7E 4CE5ABD4-16D2-4372-B696-DF809B44D44A; do
    version=$(reg query "$classes\\Interface\\{$iid}\\TypeLib" /v Version 2>/dev/null |
              tr -d '\r' | sed -n 's/^ *Version *REG_SZ *//p')
    [[ -n $version ]] &&
      reg query "$classes\\TypeLib\\{70D58C3D-726B-41B9-83D7-135237F2FAA4}\\$version" \
        >/dev/null 2>&1 ||
      fail "$1: Interface\\{$iid}\\TypeLib names version \"$version\", which TypeLib does not have"
  done
}
run_vbs() {
  (cd "$(dirname "$1")" && "$wine" "$system\\cscript.exe" //nologo "$(basename "$1")" "${@:2}")
}

echo "== the COM component: registration"
# A registration that an earlier run left behind (an interrupted one) goes first.
regsvr32 /s /u "$dll" >/dev/null 2>&1
regsvr32 /s /u /n /i:user "$dll" >/dev/null 2>&1
# Every Windows profile has the user's classes; a new Wine prefix does not yet.
reg add 'HKCU\Software\Classes' /f >/dev/null 2>&1
classes HKCU >"$build/classes-user-before.txt"
echo 'WScript.Echo CreateObject("PrTRAXIUMctl.TRAXIUMctl").GetVersion' >"$build/version.vbs"

# 1. For this user only.
regsvr32 /s /n /i:user "$dll" || fail "regsvr32 /n /i:user"
[[ $(present HKCU) == "${#keys[@]}" ]] || fail "per-user registration: keys missing in HKCU"
[[ $(present HKLM) == 0 ]] || fail "per-user registration wrote to HKLM"
typelib_versions HKCU
# Windows merges the user's classes into HKEY_CLASSES_ROOT; Wine 8 does not yet.
if reg query 'HKCR\PrTRAXIUMctl.TRAXIUMctl' >/dev/null 2>&1; then
  [[ $(run_vbs "$build/version.vbs" | tr -d '\r') == "VER 3.85f" ]] ||
    fail "a script cannot create the control registered for the user"
else
  echo "skipped: creating the control registered for the user (this Wine does not merge" \
       "HKCU\Software\Classes into HKEY_CLASSES_ROOT)"
fi
regsvr32 /s /u /n /i:user "$dll" || fail "regsvr32 /u /n /i:user"
[[ $(present HKCU) == 0 ]] || fail "per-user keys left behind"

# 2. For every user, and the C++ host.
regsvr32 /s "$dll" || fail "regsvr32"
[[ $(present HKLM) == "${#keys[@]}" ]] || fail "registration: keys missing in HKLM"
typelib_versions HKLM
echo "== the COM component: a C++ host"
(cd "$out/com" && "$wine" ./com_host_test.exe --gtest_brief=1) || fail "the C++ host test"
echo "== the COM component: the control created and released 10,000 times"
(cd "$out/com" && "$wine" ./com_cycles_test.exe --gtest_brief=1 | tr -d '\r') ||
  fail "the cycles test"

# 3. VBScript against traxsim.
echo "== the COM component: VBScript"
fifo="$build/traxsim-input"
rm -f "$fifo" && mkfifo "$fifo"
"$linux/tools/traxsim" --model 10 --variant 100 --tcp 0 <"$fifo" >"$build/traxsim.out" \
  2>"$build/traxsim.log" &
sim=$!
exec 7>"$fifo"  # traxsim's input stays open until the script is done
for _ in $(seq 50); do [[ -s $build/traxsim.out ]] && break; sleep 0.1; done
port=$(head -1 "$build/traxsim.out" | sed 's/.*://')
run_vbs "$here/session.vbs" "$port" | tr -d '\r' | grep -v '^ok ' || true
run_vbs "$here/session.vbs" "$port" >/dev/null || fail "the VBScript session"
echo quit >&7
exec 7>&-
wait "$sim" 2>/dev/null
rm -f "$fifo"

# 4. traxctl's black-box tests with traxctl.exe --com, those of the direct run. Left out: the
# tests of --codepage, an option of the library that the component does not have (it uses the
# system's code page).
case $filter in
  *-*) exclude=: ;;
  *) exclude=:- ;;
esac
echo "== traxctl's black-box tests with traxctl.exe --com"
# The component opens serial port N as COMN, which no option changes: a serial device path
# given to traxctl becomes the prefix's COMN itself.
com="$build/traxctl-wine-com"
{
  echo '#!/usr/bin/env bash'
  printf 'wrapper=%q\n' "$traxctl_wine"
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
exec "$wrapper" --com "${args[@]}"
WRAPPER
} >"$com"
chmod +x "$com"
TRAX_TEST_TRAXCTL="$com" TRAX_TEST_TRAXCTL_SYSTEM=windows TRAX_TEST_TRAXCTL_COM=1 \
  "$linux/tests/trax_tests" --gtest_brief=1 \
  --gtest_filter="$filter${exclude}TraxctlOptions.CodePage:TraxctlLink.CodePageOptionDecidesTheTextBytes" ||
  fail "traxctl's black-box tests through --com"

# 5. Removal.
regsvr32 /s /u "$dll" || fail "regsvr32 /u"
[[ $(present HKLM) == 0 ]] || fail "keys left behind in HKLM"
# Nothing of the component is left in either root (Wine's own programs register their type
# libraries when first run, so the machine's classes are searched, not compared), and the
# user's classes are as they were, without folders that the per-user registration made.
for root in HKLM HKCU; do
  left=$(classes $root | grep -iE "$ids|PrTRAXIUMctl" || true)
  [[ -z $left ]] || fail "regsvr32 /u left behind in $root: $(echo "$left" | head -5)"
done
classes HKCU >"$build/classes-user-after.txt"
if ! diff -u "$build/classes-user-before.txt" "$build/classes-user-after.txt" \
  >"$build/classes.diff"; then
  fail "the user's classes differ after the per-user registration and its removal:"
  head -40 "$build/classes.diff"
fi
exit $status
