#!/usr/bin/env bash
# Runs scripts/check-layers on small trees made here: each case plants one
# include (or one exception entry) and says whether the check must pass.
set -uo pipefail
check=${1:?usage: check_layers_test.sh <path to check-layers>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Components lowest first; "a/b" nests inside "a" but is listed after "c".
base() {
  rm -rf "$tmp/t" && mkdir -p "$tmp/t/core/a/b" "$tmp/t/core/c" "$tmp/t/core/testing" "$tmp/t/core/d" "$tmp/t/docs"
  cat >"$tmp/t/core/CMakeLists.txt" <<'CM'
set(CORE_COMPONENTS
  a
  c  # a comment
  testing
  a/b
  d)
foreach(dir IN LISTS CORE_COMPONENTS)
endforeach()
CM
  printf '# Architecture\n### Layer exceptions\n%s\n## Next\n- `core/d/d.h` -> `a`: not in the section\n' "${2:-}" \
    >"$tmp/t/docs/ARCHITECTURE.md"
  echo '#pragma once' >"$tmp/t/core/a/a.h"
  echo '#include "core/a/a.h"' >"$tmp/t/core/c/c.h"
  echo '#include "core/c/c.h"' >"$tmp/t/core/a/b/b.h"
  echo '#include "core/testing/t.h"' >"$tmp/t/core/d/d_test.cc"
  echo '#include "core/a/b/b.h"' >"$tmp/t/core/d/d.h"
  touch "$tmp/t/core/testing/t.h"
  mkdir -p "$tmp/t/desktop/x"
  echo '#include "core/c/c.h"' >"$tmp/t/desktop/x/x.h"
  # A planted file under desktop/ is at the tree's top, any other under core/.
  if [ -n "$1" ]; then
    local f=${1%%|*}
    [[ $f == desktop/* ]] || f=core/$f
    printf '%s\n' "${1#*|}" >>"$tmp/t/$f"
  fi
}

failures=0
# expect | planted "file|include line" | exception lines | text the output must hold
while IFS=';' read -r expect plant exceptions want; do
  base "$plant" "$exceptions"
  out=$("$check" "$tmp/t" 2>&1)
  rc=$?
  if { [ "$expect" = pass ] && [ $rc -ne 0 ]; } || { [ "$expect" = fail ] && [ $rc -ne 1 ]; } ||
     { [ -n "$want" ] && [[ "$out" != *"$want"* ]]; }; then
    echo "FAIL: expected $expect (rc $rc) for plant '$plant' exceptions '$exceptions'; output: $out"
    failures=$((failures + 1))
  fi
done <<'CASES'
pass;;;
fail;a/a.h|#include "core/c/c.h";;core/a/a.h:2: includes core/c/c.h: c is listed after a
fail;a/a.h|  #  include <core/a/b/b.h>;;core/a/a.h:2: includes core/a/b/b.h: a/b is listed after a
fail;c/c.cc|#include "core/a/b/b.h";;core/c/c.cc:1: includes core/a/b/b.h
pass;a/b/b.cc|#include "core/a/a.h";;
pass;d/d.cc|// #include "core/e/e.h";;
fail;d/d.cc|#include "core/testing/t.h";;test support is for tests and benchmarks only
fail;a/a.h|#include "core/e/e.h";;core/e/e.h is in no component
pass;a/a.h|#include "core/c/c.h";- `a` -> `c`: the reason;
pass;a/a.h|#include "core/c/c.h";- `core/a/a.h` -> `core/c/c.h`: the reason;
fail;a/a.h|#include "core/c/c.h";- `core/a/x.h` -> `core/c/c.h`: another file;core/a/a.h:2: includes core/c/c.h
fail;a/a.h|#include "core/c/c.h";- `a` -> `c`:;needs
fail;;- `a` -> `c`: nothing includes it;matches no include
pass;desktop/x/x.cc|#include "core/a/b/b.h";;
pass;desktop/x/x_test.cc|#include "core/testing/t.h";;
pass;desktop/x/x.cc|#include "desktop/x/x.h";;
fail;desktop/x/x.cc|#include "core/testing/t.h";;desktop/x/x.cc:1: includes core/testing/t.h: test support
fail;desktop/x/x.cc|#include "core/e/e.h";;core/e/e.h is in no component
fail;d/d.h|#include "desktop/x/x.h";;core/d/d.h:2: includes desktop/x/x.h: the desktop application is above the core
pass;d/d.h|#include "desktop/x/x.h";- `d` -> `desktop`: the reason;
CASES

[ $failures -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
