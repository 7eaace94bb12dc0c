#!/usr/bin/env bash
# What the build does with the COM component when the build machine cannot make it (Wine's IDL
# compiler missing): asked for (TRAX_COM=ON), the configuration fails and says why; left to
# the machine (AUTO, the default), it goes on without the component and says so.
#
#   com_required.sh SOURCE_DIR SCRATCH_DIR TOOLCHAIN_FILE
set -uo pipefail
src="$1"
scratch="$2"
toolchain="$3"
status=0
configure() {  # configure NAME TRAX_COM: its output in $out, its exit code in $rc
  rm -rf "$scratch/$1"
  out=$(cmake -S "$src" -B "$scratch/$1" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_TESTING=OFF \
              -DTRAX_COM="$2" -DTRAX_WIDL=/nonexistent/widl 2>&1)
  rc=$?
  flat=$(tr -s '[:space:]' ' ' <<<"$out")  # CMake wraps its messages
}
reason="it needs Wine's IDL compiler widl (Debian's wine64-tools), not found"

configure asked ON
if ((rc == 0)); then
  echo "FAIL: TRAX_COM=ON without widl configured without error"
  status=1
fi
if ! grep -qF "PrTRAXIUMctl.dll cannot be built (TRAX_COM=ON): $reason" <<<"$flat"; then
  echo "FAIL: TRAX_COM=ON without widl did not say why:"
  echo "$out" | tail -20
  status=1
fi

configure auto AUTO
if ((rc != 0)); then
  echo "FAIL: TRAX_COM=AUTO without widl did not configure:"
  echo "$out" | tail -20
  status=1
fi
if ! grep -qF "PrTRAXIUMctl.dll is not built: $reason" <<<"$flat"; then
  echo "FAIL: TRAX_COM=AUTO without widl did not say that the component is left out"
  status=1
fi
rm -rf "$scratch"
((status == 0)) && echo "ok: asked for, the component fails the configuration; left to the machine, it is left out"
exit $status
