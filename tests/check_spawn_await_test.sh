#!/usr/bin/env bash
# Runs scripts/check-spawn-await on one planted file per case and says
# whether the check must pass.
set -uo pipefail
check=${1:?usage: check_spawn_await_test.sh <path to check-spawn-await>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
# expect | planted line (\n for a line break)
while IFS='|' read -r expect plant; do
  rm -rf "$tmp/t" && mkdir -p "$tmp/t/core/a"
  printf '%b\n' "$plant" >"$tmp/t/core/a/a_test.cc"
  out=$("$check" "$tmp/t" 2>&1)
  rc=$?
  if { [ "$expect" = pass ] && [ $rc -ne 0 ]; } || { [ "$expect" = fail ] && { [ $rc -ne 1 ] || [[ "$out" != "core/a/a_test.cc:"* ]]; }; }; then
    echo "FAIL: expected $expect (rc $rc) for '$plant'; output: $out"
    failures=$((failures + 1))
  fi
done <<'CASES'
fail|tasks.SpawnFn(co_await asio::this_coro::executor, [x]() -> Task<void> { co_return; });
fail|Spawn(\n    co_await asio::this_coro::executor,\n    Run(x));
fail|asio::co_spawn(co_await asio::this_coro::executor, Run(), asio::detached);
fail|tasks.SpawnFn(ex, Make(co_await Get()), [] {});
pass|const Executor ex = co_await asio::this_coro::executor;\ntasks.SpawnFn(ex, [x]() -> Task<void> { co_await x->Run(); });
pass|tasks.SpawnFn(ex, [&]() -> Task<void> {\n  IoResult r = co_await c->Read(buf);\n});
pass|// tasks.SpawnFn(co_await asio::this_coro::executor, f);
pass|const char* s = "Spawn(co_await x, f)";
pass|co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
pass|Respawn(co_await x);
CASES

[ $failures -eq 0 ] && echo "all cases passed"
