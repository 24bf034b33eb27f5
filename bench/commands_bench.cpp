// Looking up a command name: every name of the table, and near misses (another letter case, a
// trailing blank, one letter more or less) that must all be refused.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/commands/commands.hpp"

namespace {

std::vector<std::string> table_names() {
  std::vector<std::string> names;
  for (const commands::Command& row : commands::command_table()) names.emplace_back(row.name);
  return names;
}

std::vector<std::string> near_misses() {
  std::vector<std::string> names;
  for (const commands::Command& row : commands::command_table()) {
    std::string name(row.name);
    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    names.push_back(upper);
    names.push_back(name + " ");
    names.push_back(name + "s");
    names.push_back(name.substr(0, name.size() - 1));
    std::string last = name;
    last.back() = last.back() == 'x' ? 'y' : 'x';  // differs in the last byte only
    names.push_back(last);
  }
  return names;
}

void run(benchmark::State& state, const std::vector<std::string>& names) {
  std::size_t found = 0;
  for (auto _ : state) {
    for (const std::string& name : names) found += commands::find_command(name) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

void BM_FindCommandTableNames(benchmark::State& state) { run(state, table_names()); }
void BM_FindCommandNearMisses(benchmark::State& state) { run(state, near_misses()); }

}  // namespace

BENCHMARK(BM_FindCommandTableNames);
BENCHMARK(BM_FindCommandNearMisses);
