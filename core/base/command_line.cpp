#include "core/base/command_line.hpp"

namespace command_line {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Split split(std::string_view text) {
  Split out;
  std::size_t i = 0;
  // The program name: quotes group and are removed, backslashes are plain characters.
  bool quoted = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (blank(c) && !quoted) {
      break;
    } else {
      out.program.push_back(c);
    }
  }

  std::string arg;
  bool in_arg = false;
  quoted = false;
  while (i < text.size()) {
    const char c = text[i];
    if (blank(c) && !quoted) {
      if (in_arg) out.args.push_back(std::exchange(arg, {}));
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') ++n, ++i;
      if (i < text.size() && text[i] == '"') {
        // 2n backslashes: n and a grouping quote; 2n+1: n and a literal quote.
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg.push_back('"');
          ++i;
        }
      } else {
        arg.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        // Two quotes inside a group: one literal quote, the group goes on.
        arg.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    arg.push_back(c);
    ++i;
  }
  if (in_arg) out.args.push_back(std::move(arg));
  return out;
}

std::string quote(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

}  // namespace command_line
