// q58-contract-gen FILE          writes the interface's contract module to FILE
// q58-contract-gen --check FILE  exits 1, naming the command that rewrites it, when FILE differs
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "desktop/commands/command_contract.hpp"
#include "tools/contract-gen/contract_ts.hpp"

// Builds the program's contract, verifies it and renders it as text, then either writes that text
// to the file or, with `--check`, compares the two. Verification comes first, so an inconsistent
// contract never replaces the file. Wrong usage exits with 2, other failures with 1.
int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::cerr << "usage: q58-contract-gen [--check] FILE\n";
    return 2;
  }
  const std::string path = argv[argc - 1];
  const contract::Contract contract = commands::program_contract();
  if (auto verified = contract::verify(contract); !verified) {
    std::cerr << "q58-contract-gen: the contract does not hold together:\n" << verified.error();
    return 1;
  }
  const std::string text = contract_ts::write_module(contract);
  if (check) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream current;
    current << in.rdbuf();
    // A file that cannot be opened counts as different. The comparison is byte for byte, so line
    // endings matter too.
    if (!in || current.str() != text) {
      std::cerr << path << " differs from the program's contract: run " << contract_ts::kRegenerate
                << " and commit the file\n";
      return 1;
    }
    return 0;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test, because buffered text may fail to reach the disk only now.
  out.close();
  if (!out) {
    std::cerr << "q58-contract-gen: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
