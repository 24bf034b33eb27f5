#pragma once
// One call of the interface into the program: a command name, a JSON object of arguments and the
// responder that carries the single answer back.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/base/json/json.hpp"

namespace invoke {

// What a command answers: compact JSON of the value on success; on failure the JSON of the
// rejection (the serialized command error, or the framework's argument text as a JSON string).
using Answer = std::expected<std::string, std::string>;

// Accepts exactly one answer: the first one reaches the sink, later ones are dropped. Copies share
// that one answer, so a task and the code that spawned it may both hold it.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  // False when an answer was given already; this one is dropped then.
  bool answer(Answer answer) {
    if (state_->answered.exchange(true)) return false;
    // The sink runs once, so it may be moved out and released with the answer.
    Sink sink = std::move(state_->sink);
    if (sink) sink(std::move(answer));
    return true;
  }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::atomic<bool> answered{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string name;
  json::Value args;
  Responder responder;
};

}  // namespace invoke
