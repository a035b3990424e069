#!/usr/bin/env bash
# Fails when a result marked [[nodiscard]] is dropped anywhere in the tree.
# GCC does not warn for calls of virtual functions through a pointer, so
# every C++ source in the build's compile database is also parsed by clang
# with only that warning on (no code is generated).
#   scripts/check-unused-results.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
CLANG=${CLANG:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$CLANG" ]; then
    echo "check-unused-results: no clang++ found" >&2
    exit 1
fi
DB="$BUILD_DIR/compile_commands.json"
[ -s "$DB" ] || { echo "check-unused-results: no $DB (run scripts/build.sh first)" >&2; exit 1; }
# One line per C++ source: its include paths, definitions and standard,
# then the file, separated by NULs for xargs.
python3 - "$DB" <<'PY' | xargs -0 -n 1 -P "$(nproc)" bash -c '
    eval "set -- $0"
    "$CLANG" -fsyntax-only -Wno-everything -Wunused-result -Werror=unused-result "$@"
'
import json, shlex, sys
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if not f.endswith(".cpp"):
        continue
    args = shlex.split(e["command"]) if "command" in e else e["arguments"]
    keep = [a for a in args if a.startswith(("-I", "-D", "-std="))]
    sys.stdout.write(" ".join(shlex.quote(a) for a in keep + [f]) + "\0")
PY
