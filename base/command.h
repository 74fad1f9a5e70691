// Running a program the configuration names, as a notification target's
// command: no shell, an environment the caller gives whole, standard input
// from /dev/null, standard output and error read together through one pipe
// and kept up to a bound, a time limit, and the child always reaped.
//
// The child:
//   - is started by fork() and execve() of the path as written (no PATH
//     search, no shell), with argv[0] the path and then the arguments;
//   - has exactly the environment it is given, nothing of this process's;
//   - reads /dev/null as standard input; its standard output and error are
//     one pipe to this process; every other descriptor is closed;
//   - leads a process group of its own, so that the signals of a time limit
//     reach what it started too;
//   - starts with every signal at its default disposition and none blocked
//     (this process ignores SIGPIPE and its threads block SIGUSR1).
// The output is read as it comes so that the child never blocks writing:
// the first CommandLimits::kept bytes are kept, the rest read and dropped.
// When the time limit passes, the group gets SIGTERM, and SIGKILL once the
// grace has passed too. Once the child has ended, what its output pipe
// holds is read and the run ends; a process of the group that lives on
// (a daemon it started) is left alone and its later output unread.
//
// POSIX only: it builds wherever fork, execve, poll and waitpid do.
//
// Thread safety: RunCommand may run on several threads at once; each run
// forks from the calling thread. The other functions are pure or read the
// file system only.
#ifndef ZARIX_BASE_COMMAND_H_
#define ZARIX_BASE_COMMAND_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/status.h"

namespace zarix {

// How long a command may run and how much of its output is kept, each with
// its production value.
struct CommandLimits {
  std::chrono::milliseconds time{30000};  // then SIGTERM to its group
  std::chrono::milliseconds grace{5000};  // after SIGTERM, then SIGKILL
  std::size_t kept = 4096;                // bytes of output kept
};

// How a run ended.
struct CommandOutcome {
  enum class End {
    kExited,    // by exit(): `status` holds its exit status
    kSignaled,  // by a signal, not ours: `signal` holds it
    kTimedOut,  // after the time limit's SIGTERM (or SIGKILL)
  };
  End end = End::kExited;
  int status = 0;
  int signal = 0;      // kSignaled, and kTimedOut when a signal ended it
  std::string output;  // standard output and error, the first `kept` bytes
  std::size_t output_bytes = 0;  // how many bytes it wrote in all

  bool Succeeded() const { return end == End::kExited && status == 0; }
};

// Runs `path` with `args` and exactly the environment `env` ("NAME=value"
// each) under `limits`, as described above, and returns how it ended. Fails
// only when it could not run at all: no pipe, no fork, or execve refused
// ("cannot run: Permission denied"); the child is reaped then too.
Result<CommandOutcome> RunCommand(const std::string& path,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  const CommandLimits& limits = {});

// OK for a run that exited with status 0; otherwise a failure saying how it
// ended: "exited with status 3: FIRST LINE", "killed by signal 9" (with the
// first line too when there was output), "timed out after 30 s" (the
// limit as `limits` gives it). FIRST LINE is CommandOutputLine's.
Status CommandStatus(const CommandOutcome& outcome,
                     const CommandLimits& limits = {});

// The first line of `output` that is not blank, for a one-line message:
// without the white space around it, each control byte as \xHH, and cut to
// at most 200 bytes (at a UTF-8 character's boundary) with "…" after a cut;
// "" when every line is blank.
std::string CommandOutputLine(const std::string& output);

// Whether `path` can be a command: "" when it is an absolute path naming
// an executable regular file (as this process sees it now: stat() and
// access(X_OK), following symbolic links); otherwise what is wrong, for a
// configuration error after the quoted path: "is not an absolute path",
// "does not exist", "is not an executable file", or "cannot be looked at:
// REASON" for another failure of stat().
std::string CommandFileProblem(const std::string& path);

}  // namespace zarix

#endif  // ZARIX_BASE_COMMAND_H_
