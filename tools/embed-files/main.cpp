// q58-embed-files FOLDER OUTPUT: writes the interface's file table for the files under FOLDER.
#include <cstdio>

#include "tools/embed-files/embed.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: q58-embed-files <input folder> <output .cpp>\n", stderr);
    return 2;
  }
  const auto table = embed::write_table(argv[1]);
  if (!table) {
    std::fprintf(stderr, "q58-embed-files: %s\n", table.error().c_str());
    return 1;
  }
  if (const auto written = embed::write_if_changed(argv[2], *table); !written) {
    std::fprintf(stderr, "q58-embed-files: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
