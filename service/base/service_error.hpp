#pragma once
// A step of the service that failed, worded as its log line, its answer or the verb's standard
// error shows it: what was being done and, for a system call, the system's text.
#include <string>

namespace svc_base {

struct ServiceError {
  std::string message;
  bool operator==(const ServiceError&) const = default;
};

}  // namespace svc_base
