#include "desktop/runtime/runtime.hpp"

#include <stdexcept>

namespace runtime {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads, const panic::Slot& panics)
    : tasks_(task_threads == 0 ? 1 : task_threads),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads),
      panics_(panics) {}

Runtime::~Runtime() {
  tasks_.stop();
  blocking_.stop();
  // A blocking download would otherwise hold the join for up to its time-out (60 s).
  signal_exit();
  tasks_.join();
  blocking_.join();
}

void Runtime::spawn(Task<void> task) {
  // Nobody awaits a spawned task, so a failure that escapes it has nowhere to go but the panic
  // hook: the task ends and the runtime carries on.
  boost::asio::co_spawn(tasks_, std::move(task), [this](std::exception_ptr failure) {
    if (failure) panic::raise(panics_, panic::failure_text(failure));
  });
}

void Runtime::join() {
  // Tasks first: while one runs it may still hand work to the blocking pool.
  tasks_.join();
  blocking_.join();
}

namespace detail {
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "blocking task failed";
  }
}
}  // namespace detail

}  // namespace runtime
