#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages (idempotent). Further
# package names given as arguments are installed too (scripts/fuzz.sh adds clang).
set -euo pipefail
# traxd's: libsqlite3-dev for its default storage engine (SQLite's C API), libpq-dev for its
# shared one (PostgreSQL's own C client library: parameters bound apart from the SQL, nothing
# between traxd and the server that a C++ wrapper would add), postgresql for the tests and the
# figures that start a server of their own (initdb and postgres in a temporary folder),
# libcpp-httplib-dev for its HTTP server and webhook client on threads of their own (no second
# Asio beside the library's standalone one); curl for scripts/fleet.sh, which asks traxd how its
# fleet is.
packages=(cmake g++ clang make pkg-config libasio-dev nlohmann-json3-dev libcli11-dev libgtest-dev
          libgmock-dev libbenchmark-dev libedit-dev tmux libsqlite3-dev libpq-dev postgresql
          libcpp-httplib-dev curl "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
