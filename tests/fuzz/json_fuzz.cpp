// The JSON parser and typed reader never crash on any input; what reads as a tree writes back to
// text that reads as the same tree, its compact text is the writer's, and every error points
// inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/json/compact.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"

namespace {

struct Record {
  std::string name;
  std::uint16_t port = 0;
  std::optional<float> multiplier;
  std::vector<std::string> tags;
  json::Value extra;
  std::vector<std::uint64_t> numbers;
};

json::Result<Record> read_record(json::Reader in) {
  Record r;
  auto done = in.read_struct("Record", {
                                           json::required("name", r.name),
                                           json::required("port", r.port),
                                           json::optional("multiplier", r.multiplier),
                                           json::with_default("tags", r.tags),
                                           json::with_default("extra", r.extra),
                                           json::with_default("numbers", r.numbers),
                                       });
  return json::finish(std::move(done), std::move(r));
}

void check_position(const json::Error& e, std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (e.message.empty() || e.line > lines || e.column > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tree = json::parse_value(text);
  if (tree) {
    for (int indent : {0, 2}) {
      json::Writer w(indent);
      w.value(*tree);
      auto again = json::parse_value(w.text());
      if (!again || *again != *tree) std::abort();
    }
    // Kept as it stands or written again from its tree, a value's compact text is the same.
    auto compact = json::read(text, json::read_compact);
    if (!compact || compact->text() != json::Compact(*tree).text()) std::abort();
  } else {
    check_position(tree.error(), text);
  }

  if (auto r = json::read(text, [](json::Reader in) { return in.read_list(read_record); }); !r)
    check_position(r.error(), text);
  if (auto r = json::read(text, read_record); !r) check_position(r.error(), text);
  static constexpr std::string_view kNames[] = {"a", "bc"};
  if (auto r = json::read(text, [](json::Reader in) { return in.read_variant(kNames); }); !r)
    check_position(r.error(), text);
  if (tree) {
    (void)json::read_tree(*tree, read_record);
    (void)json::read_tree(*tree, [](json::Reader in) { return in.read_variant(kNames); });
  }
  return 0;
}
