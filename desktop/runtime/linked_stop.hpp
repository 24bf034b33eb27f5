#pragma once
// One stop token that follows two others: a blocking job that reads a single token (the HTTP
// client's `cancel`) then ends on either of them.
#include <stop_token>

namespace runtime {

// Stopped as soon as either token is, also when one already is at construction. Holds the
// callbacks, so it neither moves nor copies: keep it alive while its token is read.
class LinkedStop {
 public:
  LinkedStop(const std::stop_token& first, const std::stop_token& second)
      : first_(first, Forward{source_}), second_(second, Forward{source_}) {}
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };

  std::stop_source source_;
  std::stop_callback<Forward> first_;
  std::stop_callback<Forward> second_;
};

}  // namespace runtime
