# Sourced by tests/vm/run.sh: the guests' kernels, modules and root file
# systems, kept outside the build tree so that a new clone reuses them.
#
# Each entry is a folder under $vm_cache named after what it holds and a hash
# of its key: the hashes of the scripts that build it (its recipe) and the
# versions of the Debian packages it is built from. A new recipe or a new
# package on the mirror is a new key, so a new entry. An entry is built in a
# temporary folder, gets a manifest of its files' sha256 sums last, and is
# renamed into place: a run that dies half-way leaves only a temporary
# folder. Before each use the manifest is checked, and an entry that fails
# (damaged, half-written, edited) is thrown away and built again, never used.
# Runs only read the entries: what a boot writes goes to a copy or to QEMU's
# temporary overlay. Entries unused for 30 days are removed.
vm_cache="${RAMSWEEP_TEST_CACHE:-/var/cache/ramsweep-tests}/vm"
mkdir -p "$vm_cache"
find "$vm_cache" -mindepth 1 -maxdepth 1 -name '.tmp-*' -mtime +1 -exec rm -rf {} +
find "$vm_cache" -mindepth 1 -maxdepth 1 ! -name '.*' ! -name apt -mtime +30 -exec rm -rf {} +

cache_verify() { # ENTRY: its manifest is there and every file matches it
  [ -s "$1/MANIFEST" ] && (cd "$1" && sha256sum --quiet --strict --check MANIFEST) >/dev/null 2>&1
}

# cache_entry NAME KEY BUILDER [ARGS...]: sets cache_path to the checked
# entry NAME-hash(KEY), built first by `BUILDER FOLDER ARGS...` when it is
# missing or fails its manifest. Fails when the builder fails.
cache_entry() {
  local name=$1 key=$2 builder=$3 hash path tmp
  shift 3
  hash="$(printf '%s\n' "$key" | sha256sum | cut -c1-16)"
  path="$vm_cache/$name-$hash"
  if [ -d "$path" ]; then
    if cache_verify "$path"; then
      touch "$path"
      cache_path=$path
      echo "  cache: $name-$hash (checked)"
      return 0
    fi
    echo "  cache: $name-$hash fails its manifest: building it again"
    tmp="$(mktemp -d "$vm_cache/.tmp-damaged-XXXXXX")"
    mv -T "$path" "$tmp/entry" 2>/dev/null || true
    rm -rf "$tmp"
  fi
  echo "  cache: building $name-$hash"
  tmp="$(mktemp -d "$vm_cache/.tmp-$name-XXXXXX")"
  chmod 755 "$tmp"
  if ! "$builder" "$tmp" "$@"; then
    rm -rf "$tmp"
    return 1
  fi
  printf '%s\n' "$key" >"$tmp/key"
  (cd "$tmp" && find . -type f ! -name 'MANIFEST*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum) >"$tmp/MANIFEST.partial"
  mv "$tmp/MANIFEST.partial" "$tmp/MANIFEST"
  # Another run may have finished the same entry meanwhile: keep the first.
  mv -T "$tmp" "$path" 2>/dev/null || rm -rf "$tmp"
  cache_verify "$path" || { echo "$0: the cache entry $path fails its manifest right after it was built" >&2; return 1; }
  cache_path=$path
}

# recipe_hash FILE...: what the key says of the scripts that build an entry
recipe_hash() {
  local file
  for file in "$@"; do
    echo "$(basename "$file") $(sha256sum <"$file" | cut -d' ' -f1)"
  done
}
