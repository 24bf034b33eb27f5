#!/usr/bin/env bash
# Drives scripts/check-includes over small made-up trees: a clean one passes; a higher-layer include,
# a sibling include, an include of a tree a folder may not use, a stray file and a cycle each fail,
# naming file and line, in the core as in desktop/, service/, platform/ and tools/.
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
  put "$t" platform/base/clock.hpp '#pragma once' '#include "core/base/text.hpp"'
  put "$t" platform/system/registry.hpp '#pragma once' '#include "platform/base/clock.hpp"'
  put "$t" desktop/net/http.hpp '#pragma once' '#include "platform/system/registry.hpp"'
  put "$t" desktop/state/app_state.hpp '#pragma once' '#include "desktop/net/http.hpp"'
  put "$t" desktop/commands/commands.hpp '#pragma once' '#include "desktop/state/app_state.hpp"'
  put "$t" desktop/commands/commands.cpp '#include "desktop/state/app_state.hpp"' '#include "core/import/links.hpp"'
  put "$t" service/state/service_state.hpp '#pragma once' '#include "platform/system/registry.hpp"'
  put "$t" service/server/dispatcher.cpp '#include "service/state/service_state.hpp"'
  put "$t" tools/q58-scm/main.cpp '#include "platform/system/registry.hpp"'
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

# The same rules over the program's own trees.
clean_tree desktop_up
put desktop_up desktop/net/http.cpp '#include "desktop/net/http.hpp"' '#include "desktop/commands/commands.hpp"'
expect desktop_up 1 'desktop/net/http.cpp:2: desktop/net (layer 2) includes desktop/commands/commands.hpp of the higher layer desktop/commands (layer 8)'

clean_tree desktop_sibling
put desktop_sibling desktop/storage/store.cpp '#include "desktop/net/http.hpp"'
expect desktop_sibling 1 'desktop/storage/store.cpp:1: desktop/storage includes desktop/net/http.hpp of its sibling desktop/net (same layer 2)'

clean_tree service_desktop
put service_desktop service/server/verbs.cpp '#include "desktop/state/app_state.hpp"'
expect service_desktop 1 'service/server/verbs.cpp:1: service includes desktop/state/app_state.hpp'

clean_tree platform_up
put platform_up platform/base/files.cpp '#include "desktop/net/http.hpp"'
expect platform_up 1 'platform/base/files.cpp:1: platform includes desktop/net/http.hpp'

clean_tree desktop_stray
put desktop_stray desktop/loose.cpp '#include "desktop/net/http.hpp"'
expect desktop_stray 1 'desktop/loose.cpp: not in a layer folder'

clean_tree tool_reach
put tool_reach tools/q58-scm/main.cpp '#include "desktop/state/app_state.hpp"'
expect tool_reach 1 'tools/q58-scm/main.cpp:1: tools/q58-scm includes desktop/state/app_state.hpp'

# Two modules of one desktop folder through their sources.
clean_tree desktop_cycle
put desktop_cycle desktop/net/http.cpp '#include "desktop/net/dns.hpp"'
put desktop_cycle desktop/net/dns.hpp '#pragma once'
put desktop_cycle desktop/net/dns.cpp '#include "desktop/net/http.hpp"'
expect desktop_cycle 1 'include cycle among desktop/net/dns desktop/net/http'

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-includes: all cases pass"
