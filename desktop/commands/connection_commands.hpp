#pragma once
// The interface commands that start and end the connection: connect, disconnect, and
// restart_app, which cleans up before the framework restarts the program.
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

// Ends the event loop so that the program starts again; restart_app takes it from the application
// handle, where the program registers its own (lib::program_restart).
class ProgramRestart {
 public:
  virtual ~ProgramRestart() = default;
  virtual void restart(lib::AppHandle& app) = 0;
};

// Runs the connect flow as a person's request (the service may be installed); answers null, or
// the flow's error.
runtime::Task<invoke::Answer> connect(state::Context ctx);

// Runs the disconnect through the context's engine control, as connect goes, and answers null;
// "internal" "no engine control" only for a context without one.
runtime::Task<invoke::Answer> disconnect(state::Context ctx);

// Writes the resume marker while connecting or connected, marks the program as exiting,
// disconnects within 6 s (else the fallback clean-up within 5 s), deletes the boot-pending
// marker and hands the handle's ProgramRestart to the main thread (or runs it here when posting
// fails; without one nothing restarts). Answers null.
runtime::Task<invoke::Answer> restart_app(state::Context ctx);

}  // namespace commands
