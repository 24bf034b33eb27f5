#pragma once
// The injectable clock: code takes a Clock& so tests drive time instead of sleeping.
#include <cstdint>
#include <mutex>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds (wall clock).
  virtual std::int64_t now_ms() const = 0;
  // Milliseconds on a clock that never goes back.
  virtual std::int64_t monotonic_ms() const = 0;
  // Milliseconds since the machine started.
  virtual std::int64_t since_boot_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  std::int64_t monotonic_ms() const override;
  std::int64_t since_boot_ms() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t now_ms = 0, std::int64_t boot_ms = 0) : now_(now_ms), boot_(boot_ms) {}
  std::int64_t now_ms() const override;
  std::int64_t monotonic_ms() const override;
  std::int64_t since_boot_ms() const override;
  void advance_ms(std::int64_t ms);
  void set_now_ms(std::int64_t ms);  // the wall clock jumps; the monotonic one does not

 private:
  mutable std::mutex mutex_;
  std::int64_t now_;
  std::int64_t boot_;
  std::int64_t mono_ = 0;
};

}  // namespace platform
