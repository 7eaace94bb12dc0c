#!/usr/bin/env bash
# The 64-bit and the 32-bit component registered for every user in one WoW64 prefix at once:
# a host of each bitness (VBScript, and traxctl.exe --com) creates the control of its own,
# and the removal of either leaves the other working and nothing of its own behind.
#
#   com/tests/side_by_side.sh WINDOWS_BUILD_64 WINDOWS_BUILD_32
# Each build folder is one of scripts/test-windows.sh (its out/ holds the build). WINEPREFIX
# and PATH are set by the caller.
set -uo pipefail
declare -A dll=([64]="$1/out/com/PrTRAXIUMctl.dll" [32]="$2/out/com/PrTRAXIUMctl.dll")
declare -A traxctl=([64]="$1/out/tools/traxctl.exe" [32]="$2/out/tools/traxctl.exe")
declare -A wine=([64]=wine64 [32]=wine)
declare -A system=([64]='C:\windows\system32' [32]='C:\windows\syswow64')
declare -A platform=([64]=win64 [32]=win32)
scratch="$1"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
other() { [[ $1 == 64 ]] && echo 32 || echo 64; }

clsid='{E67D8C16-140B-4B54-937B-4083D16F4717}'
lib='HKLM\Software\Classes\TypeLib\{70D58C3D-726B-41B9-83D7-135237F2FAA4}'
own=("CLSID\\$clsid" 'Interface\{6A09A732-1F20-41BC-8C29-A4FDAF423C7E}'
     'Interface\{4CE5ABD4-16D2-4372-B696-DF809B44D44A}')
ids='E67D8C16-140B-4B54-937B-4083D16F4717|70D58C3D-726B-41B9-83D7-135237F2FAA4'
ids+='|6A09A732-1F20-41BC-8C29-A4FDAF423C7E|4CE5ABD4-16D2-4372-B696-DF809B44D44A'

regsvr32() { "${wine[$1]}" "${system[$1]}\\regsvr32.exe" /s "${@:2}"; }
# reg BITS ARGS...: reg in the registry view of that bitness.
reg() { wine64 reg "${@:2}" "/reg:$1" >/dev/null 2>&1; }
# How many of the build's own trees (its class and interfaces) its view holds.
own_present() {
  local n=0 k
  for k in "${own[@]}"; do reg "$1" query "HKLM\\Software\\Classes\\$k" && n=$((n + 1)); done
  echo $n
}
# The path of the build's DLL in the type library (its platform key, of any version).
typelib_path() {
  wine64 reg query "$lib" /s 2>/dev/null | tr -d '\r' |
    sed -n "/\\\\0\\\\${platform[$1]}\$/{n;s/^ *(Default) *REG_SZ *//p;}"
}
echo 'WScript.Echo CreateObject("PrTRAXIUMctl.TRAXIUMctl").GetVersion' >"$scratch/version.vbs"
# Both hosts of the bitness create the control and ask it its version.
hosts_work() {
  local b=$1 vbs json
  vbs=$(cd "$scratch" && "${wine[$b]}" "${system[$b]}\\cscript.exe" //nologo version.vbs |
        tr -d '\r')
  [[ $vbs == "VER 3.85f" ]] || fail "$2: a $b-bit script did not create the control ($vbs)"
  json=$(echo '{"call":"GetVersion","args":[],"id":1}' |
         "${wine[$b]}" "${traxctl[$b]}" --com --json | tr -d '\r')
  [[ $json == *'"result":"VER 3.85f"'* ]] ||
    fail "$2: the $b-bit traxctl.exe --com did not create the control ($json)"
}
# The build's DLL is registered in its own view, its path in its platform key.
registered() {
  local b=$1 path
  [[ $(own_present "$b") == "${#own[@]}" ]] || fail "$2: the $b-bit class keys are missing"
  path=$(typelib_path "$b")
  [[ $path == *'PrTRAXIUMctl.dll' ]] || fail "$2: TypeLib has no ${platform[$b]} path ($path)"
  # The ProgIDs are shared by both views.
  reg 64 query 'HKLM\Software\Classes\PrTRAXIUMctl.TRAXIUMctl\CLSID' ||
    fail "$2: the ProgID is missing"
}
gone() {
  local b=$1
  [[ $(own_present "$b") == 0 ]] || fail "$2: the $b-bit class keys are left behind"
  [[ -z $(typelib_path "$b") ]] || fail "$2: TypeLib keeps the ${platform[$b]} path"
}

echo "== the 64-bit and the 32-bit COM component side by side"
for b in 64 32; do
  regsvr32 "$b" /u "${dll[$b]}" >/dev/null 2>&1
done
for b in 64 32; do regsvr32 "$b" "${dll[$b]}" || fail "the $b-bit regsvr32"; done
for b in 64 32; do
  registered "$b" "both registered"
  hosts_work "$b" "both registered"
done
# The class of each view is its own build's DLL.
for b in 64 32; do
  path=$(wine64 reg query "HKLM\\Software\\Classes\\CLSID\\$clsid\\InprocServer32" /ve \
           "/reg:$b" 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p')
  [[ $(wine64 winepath -u "$path" 2>/dev/null) -ef ${dll[$b]} ]] ||
    fail "the $b-bit view's class names $path"
done

# Either removal leaves the other.
for b in 32 64; do
  o=$(other "$b")
  regsvr32 "$b" /u "${dll[$b]}" || fail "the $b-bit regsvr32 /u"
  gone "$b" "the $b-bit one removed"
  registered "$o" "the $b-bit one removed"
  hosts_work "$o" "the $b-bit one removed"
  regsvr32 "$b" "${dll[$b]}" || fail "the $b-bit regsvr32 again"
done

# Both removed: nothing of either in either view.
for b in 64 32; do regsvr32 "$b" /u "${dll[$b]}" || fail "the $b-bit regsvr32 /u"; done
for b in 64 32; do
  f="$scratch/classes-$b.reg"
  wine64 reg export 'HKLM\Software\Classes' "$f" /y "/reg:$b" >/dev/null 2>&1
  left=$(iconv -f UTF-16 -t UTF-8 "$f" | tr -d '\r' | grep -iE "$ids|PrTRAXIUMctl" || true)
  [[ -z $left ]] || fail "both removed, the $b-bit view keeps: $(echo "$left" | head -5)"
done
((status == 0)) && echo "all checks passed"
exit $status
