/*
 * Adds up the sizes of the two data files and of the regular files directly in the rules folder.
 */
#include "desktop/storage/geodata_size.hpp"

#include <system_error>

namespace storage {
namespace {

// A regular file's size (a link is followed); 0 for anything else.
std::uint64_t regular_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  const auto size = std::filesystem::file_size(path, ec);
  // A failed file_size returns the largest uintmax_t value, so the error code has to be checked
  // before the result goes into the sum.
  return ec ? 0 : size;
}

}  // namespace

std::uint64_t geodata_total_size(const std::filesystem::path& cores_dir) {
  std::uint64_t total = regular_file_size(cores_dir / "geoip.dat") + regular_file_size(cores_dir / "geosite.dat");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cores_dir / "rules", ec), end; !ec && it != end; it.increment(ec))
    total += regular_file_size(it->path());
  return total;
}

}  // namespace storage
