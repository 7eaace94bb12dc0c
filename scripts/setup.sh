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
# The Python package (python/), built and tested with Debian's /usr/bin/python3 and nothing
# downloaded: pybind11-dev (the bindings' headers and CMake package) and python3-pybind11 (its
# Python side), python3-dev (the interpreter's headers), python3-venv, python3-setuptools and
# python3-wheel (the README's pip install into a venv with the system's site-packages, without
# build isolation), python3-pytest and python3-pytest-asyncio (its tests).
# chromium, chromium-driver and python3-selenium for the test of traxd's page in a real browser
# (headless Chromium driven through chromedriver by Selenium, from Debian's /usr/bin/python3).
packages=(cmake g++ clang make pkg-config libasio-dev nlohmann-json3-dev libcli11-dev libgtest-dev
          libgmock-dev libbenchmark-dev libedit-dev tmux libsqlite3-dev libpq-dev postgresql
          libcpp-httplib-dev curl pybind11-dev python3-pybind11 python3-dev python3-venv
          python3-setuptools python3-wheel python3-pytest python3-pytest-asyncio chromium
          chromium-driver python3-selenium "$@")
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
