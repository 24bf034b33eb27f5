#!/usr/bin/env bash
# Drives scripts/check-co-await over a small made-up tree: the statements g++ 12 miscompiles (a
# lambda capturing by copy, `=` included, or a braced initialiser beside a co_await) fail, naming
# file and line; the same values built first, reference captures, lambda bodies, conditions and
# literals pass.
set -euo pipefail
check=${1:-$(dirname "$0")/../../scripts/check-co-await}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/desktop"
cat > "$work/desktop/bad.cpp" <<'CPP'
asio::awaitable<void> bad() {
  co_await run([name, count] { return 1; });
  auto answer = co_await call(Params{1, "x"});
  co_await call({1, 2});
  asio::co_spawn(co_await asio::this_coro::executor, [first]() -> asio::awaitable<void> { co_return; }, detached);
  co_await run([=] { return name.size(); });
}
CPP
cat > "$work/desktop/good.cpp" <<'CPP'
asio::awaitable<void> good() {
  auto job = [name, count] { return 1; };
  co_await run(std::move(job));
  Params params{1, "x"};
  auto answer = co_await call(std::move(params));
  co_await run([this] { return 1; });
  co_await run([&] { return 1; }, [&answer, this] {});
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, [first]() -> asio::awaitable<void> { co_await f(); }, detached);
  if (auto r = co_await f(); !r) { co_return; }
  if (delta != Totals{}) co_await account(delta);
  while (co_await more()) { step(); }
  std::string s = "{ [a] () {} }";  // not code: {x}
  co_await z(s);
}
CPP
if out=$("$check" "$work" 2>&1); then
  echo "FAIL: the bad statements passed"
  exit 1
fi
expected="desktop/bad.cpp:2: a lambda capturing name, count
desktop/bad.cpp:3: a braced initialiser
desktop/bad.cpp:4: a braced initialiser
desktop/bad.cpp:5: a lambda capturing first
desktop/bad.cpp:6: a lambda capturing ="
got=$(echo "$out" | grep '^desktop/' | sed 's/ in a statement.*//')
if [ "$got" != "$expected" ]; then
  printf 'FAIL: expected\n%s\ngot\n%s\n' "$expected" "$out"
  exit 1
fi
echo "check-co-await: every case as expected"
