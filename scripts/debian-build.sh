#!/usr/bin/env bash
# Builds ramsweep as a Debian packager does: a Release build with Debian's
# own compiler and linker flags (dpkg-buildflags), the tests on, then the
# tests (the reliability campaign apart: the presets run it) and the .deb.
# Warnings are errors here too (RAMSWEEP_WERROR=ON), so that flags like
# _FORTIFY_SOURCE or -O3 cannot bring in a warning unseen; a distribution's
# own build leaves the option off.
# Usage: scripts/debian-build.sh [build dir, default build/debian]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/debian}

# CMake reads CFLAGS, CXXFLAGS and LDFLAGS but not CPPFLAGS: the preprocessor
# flags go with the compiler's, as Debian's own cmake build does.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DRAMSWEEP_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -LE e2e-campaign
(cd "$build_dir" && cpack >/dev/null && ls "$PWD"/ramsweep_*.deb)
