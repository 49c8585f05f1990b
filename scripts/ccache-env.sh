# Sourced by scripts/test.sh: every build the test command makes (the presets,
# the packager's build, the fuzzers, the guests' helper) compiles through
# ccache when it is installed, so that a second run compiles only what
# changed. It sets only the environment of the test command's own builds, and
# CMake reads it only when it configures a build folder for the first time:
# a user's or packager's own build never gets it. RAMSWEEP_CCACHE=0 turns it
# off.
#
# The cache lives outside the clone, under RAMSWEEP_TEST_CACHE (default
# /var/cache/ramsweep-tests as root, ~/.cache/ramsweep-tests otherwise). CI
# clones into a new folder each time: paths under the clone are hashed
# relative to it (base_dir) and the compiler's working folder is not hashed,
# so another clone's objects are hits. The objects' debug info then names the
# folder of the clone that compiled them first; sources are named relative to
# the build folder, as __FILE__ is.
if [ "${RAMSWEEP_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  export CCACHE_DIR="$test_cache/ccache"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  mkdir -p "$CCACHE_DIR"
fi

ccache_counts() { # hits and misses so far, over the whole cache
  command -v ccache >/dev/null && [ -n "${CCACHE_DIR:-}" ] || return 0
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }'
}
ccache_at_start="$(ccache_counts)"
ccache_report() { # this run's hits and misses (other runs on the same cache count too)
  [ -n "$ccache_at_start" ] || return 0
  local now
  now="$(ccache_counts)"
  echo "ccache ($CCACHE_DIR): $(( ${now% *} - ${ccache_at_start% *} )) hits, $(( ${now#* } - ${ccache_at_start#* } )) misses in this run"
}
