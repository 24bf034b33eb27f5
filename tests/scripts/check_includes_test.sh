#!/usr/bin/env bash
# Drives scripts/check-includes over small made-up trees: a clean one passes; a higher-layer include,
# a sibling include, a desktop include, a stray file and a cycle each fail, naming file and line.
set -euo pipefail
check=${1:-$(dirname "$0")/../../scripts/check-includes}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

put() {  # put TREE FILE LINES...
  local tree=$1 file=$2
  shift 2
  local dir="$work/$tree/${file%/*}"
  [ -d "$dir" ] || mkdir -p "$dir"
  printf '%s\n' "$@" > "$work/$tree/$file"
}

clean_tree() {  # a small tree that keeps every rule
  local t=$1
  put "$t" core/base/text.hpp '#pragma once' '#include <string>'
  put "$t" core/base/text.cpp '#include "core/base/text.hpp"'
  put "$t" core/base/json/json.hpp '#pragma once' '#include "core/base/text.hpp"'
  put "$t" core/base/json/json.cpp '#include "core/base/json/json.hpp"' '#include "json_detail.inc"'
  put "$t" core/base/json/json_detail.inc '// table'
  put "$t" core/routing/rules.hpp '#pragma once' '#include "core/base/json/json.hpp"'
  put "$t" core/model/node.hpp '#pragma once' '#include "core/routing/rules.hpp"'
  put "$t" core/engines/common/hosts.hpp '#pragma once' '#include "core/model/node.hpp"'
  put "$t" core/engines/xray/xray.hpp '#pragma once' '#include "core/engines/common/hosts.hpp"'
  put "$t" core/engines/xray/xray.cpp '#include "core/engines/xray/xray.hpp"' '#include "core/engines/xray/merge.hpp"'
  put "$t" core/engines/xray/merge.hpp '#pragma once' '#include "core/base/text.hpp"'
  put "$t" core/import/links.cpp '#include "core/model/node.hpp"' '#include <vector>'
}

expect() {  # expect NAME STATUS PATTERN
  local name=$1 status=$2 pattern=$3 out rc=0
  out=$("$check" "$work/$name" 2>&1) || rc=$?
  if [ "$rc" != "$status" ] || ! grep -q -- "$pattern" <<<"$out"; then
    echo "FAIL $name: want status $status and '$pattern', got status $rc:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

clean_tree clean
expect clean 0 ''

clean_tree up
put up core/base/text.cpp '#include "core/base/text.hpp"' '' '#include "core/engines/xray/xray.hpp"'
expect up 1 'core/base/text.cpp:3: base (layer 0) includes core/engines/xray/xray.hpp of the higher layer'

clean_tree sibling
put sibling core/import/links.cpp '#include "core/model/node.hpp"' '#include "core/engines/xray/xray.hpp"'
expect sibling 1 'core/import/links.cpp:2: import includes core/engines/xray/xray.hpp of its sibling engines/xray'

clean_tree outside
put outside core/routing/rules.cpp '#include "core/routing/rules.hpp"' '#include "desktop/settings.hpp"'
expect outside 1 'core/routing/rules.cpp:2: core includes desktop/settings.hpp'

clean_tree stray
put stray core/loose.cpp '#include "core/base/text.hpp"'
expect stray 1 'core/loose.cpp: not in a layer folder'

# merge.cpp includes xray.hpp while xray.cpp includes merge.hpp: a cycle through the sources.
clean_tree cycle
put cycle core/engines/xray/merge.cpp '#include "core/engines/xray/merge.hpp"' '#include "core/engines/xray/xray.hpp"'
expect cycle 1 'include cycle among core/engines/xray/merge core/engines/xray/xray'
expect cycle 1 'core/engines/xray/merge.cpp:2 includes core/engines/xray/xray'

# Three modules in a ring, all in one folder, through headers.
clean_tree ring
put ring core/checks/a.hpp '#pragma once' '#include "core/checks/b.hpp"'
put ring core/checks/b.hpp '#pragma once' '#include "core/checks/c.hpp"'
put ring core/checks/c.hpp '#pragma once' '#include "core/checks/a.hpp"'
expect ring 1 'include cycle among core/checks/a core/checks/b core/checks/c'

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-includes: all cases pass"
