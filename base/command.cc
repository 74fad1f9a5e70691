#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "base/unique_fd.h"

namespace zarix {
namespace {

using Clock = std::chrono::steady_clock;

// One more than the highest signal number.
#if defined(NSIG)
constexpr int kSignalCount = NSIG;
#elif defined(_NSIG)
constexpr int kSignalCount = _NSIG;
#else
constexpr int kSignalCount = 65;
#endif

// The descriptor the child reports a failed execve on: kept through the
// closing of every other one, and closed by a successful execve.
constexpr int kReportFd = 3;

// The longest wait between two looks at whether the child has ended.
constexpr std::chrono::milliseconds kLookGap{50};

// Closes every descriptor from `first` up, in the child. `limit` is the
// end of the search where the system has no closefrom().
void closeFrom(int first, long limit) {
#if defined(__OpenBSD__) || defined(__FreeBSD__) || defined(__NetBSD__) || \
    defined(__DragonFly__) ||                                              \
    (defined(__GLIBC__) &&                                                 \
     (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
  (void)limit;
  closefrom(first);
#else
  for (long fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
#endif
}

// `fd` itself, or a copy above the standard descriptors (closed on execve)
// when it is one of them, in a process started with one of them closed: the
// child's dup2() onto 0, 1 and 2 must not overwrite it before it is copied.
// Closes `fd` when it makes a copy or fails; -1 (errno set) on failure.
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int e = errno;
  close(fd);
  errno = e;
  return moved;
}

// A pipe whose both ends are closed on execve, neither a standard
// descriptor.
bool closeOnExecPipe(int fds[2]) {
#if defined(__APPLE__)
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int e = errno;
      close(fds[0]);
      close(fds[1]);
      errno = e;
      return false;
    }
  }
#else
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
  fds[0] = aboveStandard(fds[0]);
  fds[1] = aboveStandard(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  const int e = errno;
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  errno = e;
  return false;
}

// The child's side, between fork() and execve(): async-signal-safe calls
// only, since the parent has other threads. Never returns.
[[noreturn]] void becomeCommand(const char* path, char* const argv[],
                                char* const envp[], int null_fd, int out_fd,
                                int report_fd, long fd_limit) {
  auto fail = [](int fd) {
    const int e = errno;
    ssize_t n;
    do {
      n = write(fd, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    _exit(127);
  };
  // A group of its own, so that the time limit's signals reach whatever
  // it starts. The parent sets it too: whichever runs first.
  (void)setpgid(0, 0);
  // Default dispositions first, then no signal blocked: the parent blocked
  // them all around fork(), so none of its handlers runs here. Some numbers
  // cannot be changed (SIGKILL, SIGSTOP, a C library's own); they refuse.
  struct sigaction by_default;
  std::memset(&by_default, 0, sizeof by_default);
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (int s = 1; s < kSignalCount; ++s)
    (void)sigaction(s, &by_default, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);

  if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) {
    fail(report_fd);
  }
  if (report_fd != kReportFd && dup2(report_fd, kReportFd) < 0) {
    fail(report_fd);
  }
  if (fcntl(kReportFd, F_SETFD, FD_CLOEXEC) != 0) fail(kReportFd);
  closeFrom(kReportFd + 1, fd_limit);
  execve(path, argv, envp);
  fail(kReportFd);
  _exit(127);  // not reached: fail() exits
}

// A started child: killed with its group and reaped when the run ends
// before it was reaped (an early return), so that none is left behind.
class StartedChild {
 public:
  explicit StartedChild(pid_t pid) : pid_(pid) {}
  ~StartedChild() {
    if (reaped_) return;
    (void)kill(-pid_, SIGKILL);
    (void)kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;

  pid_t pid() const { return pid_; }
  void Reaped() { reaped_ = true; }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

// Reads what `fd` (non-blocking) holds into `*outcome`, keeping up to
// `kept` bytes. Returns false once the pipe has ended (every writer closed
// it) or cannot be read, true when it is empty for now.
bool readOutput(int fd, std::size_t kept, CommandOutcome* outcome) {
  char buffer[16384];
  // A bounded number of reads, so that a writer faster than this loop
  // cannot hold it.
  for (int reads = 0; reads < 256; ++reads) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      outcome->output_bytes += got;
      if (outcome->output.size() < kept) {
        outcome->output.append(buffer,
                               std::min(got, kept - outcome->output.size()));
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// Milliseconds from `now` to `until`, rounded up, at least 0.
int millisecondsUntil(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

Result<CommandOutcome> RunCommand(const std::string& path,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  const CommandLimits& limits) {
  // Everything the child needs is made before fork(): after it, the child
  // of a process with threads may make async-signal-safe calls only.
  std::vector<std::string> arg_texts;
  arg_texts.reserve(args.size() + 1);
  arg_texts.push_back(path);
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = env;
  std::vector<char*> argv;
  for (std::string& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  long fd_limit = sysconf(_SC_OPEN_MAX);
  if (fd_limit <= 0 || fd_limit > (1L << 20)) fd_limit = 1L << 20;

  UniqueFd null_fd(aboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (null_fd.get() < 0) return ErrnoStatus("open /dev/null", errno);
  int fds[2];
  if (!closeOnExecPipe(fds)) return ErrnoStatus("pipe", errno);
  UniqueFd out_read(fds[0]);
  UniqueFd out_write(fds[1]);
  if (!closeOnExecPipe(fds)) return ErrnoStatus("pipe", errno);
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);
  if (fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return ErrnoStatus("fcntl", errno);
  }

  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = fork();
  if (pid == 0) {
    becomeCommand(path.c_str(), argv.data(), envp.data(), null_fd.get(),
                  out_write.get(), report_write.get(), fd_limit);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return ErrnoStatus("fork", fork_error);
  StartedChild child(pid);
  (void)setpgid(pid, pid);
  // The parent's copies go, so that the pipes end with the child's.
  close(null_fd.release());
  close(out_write.release());
  close(report_write.release());

  // The report pipe ends at a successful execve, or carries its errno.
  int exec_error = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    return ErrnoStatus("cannot run", exec_error);
  }

  CommandOutcome outcome;
  const Clock::time_point term_at = Clock::now() + limits.time;
  Clock::time_point kill_at{};
  bool termed = false;
  bool killed = false;
  bool pipe_open = true;
  // Once the pipe has ended, the child usually ends at once: the first
  // looks follow quickly, then they slow down to kLookGap.
  std::chrono::milliseconds quiet_gap{1};
  int wait_status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      const int e = errno;
      // ECHILD: reaped elsewhere (SIGCHLD ignored), its status lost.
      child.Reaped();
      return ErrnoStatus("waitpid", e);
    }
    const Clock::time_point now = Clock::now();
    if (!termed && now >= term_at) {
      // The group, and the child itself should it have left the group.
      (void)kill(-pid, SIGTERM);
      (void)kill(pid, SIGTERM);
      termed = true;
      kill_at = now + limits.grace;
    } else if (termed && !killed && now >= kill_at) {
      (void)kill(-pid, SIGKILL);
      (void)kill(pid, SIGKILL);
      killed = true;
    }
    Clock::time_point next = now + (pipe_open ? kLookGap : quiet_gap);
    if (!termed) next = std::min(next, term_at);
    if (termed && !killed) next = std::min(next, kill_at);
    const int timeout = millisecondsUntil(now, next);
    if (pipe_open) {
      pollfd p{out_read.get(), POLLIN, 0};
      if (poll(&p, 1, timeout) > 0 && p.revents != 0) {
        pipe_open = readOutput(out_read.get(), limits.kept, &outcome);
      }
    } else {
      (void)poll(nullptr, 0, timeout);
      quiet_gap = std::min(quiet_gap * 2, kLookGap);
    }
  }
  child.Reaped();
  // What the pipe holds from before the child ended.
  if (pipe_open) (void)readOutput(out_read.get(), limits.kept, &outcome);

  if (WIFEXITED(wait_status)) {
    outcome.end = CommandOutcome::End::kExited;
    outcome.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    outcome.end = CommandOutcome::End::kSignaled;
    outcome.signal = WTERMSIG(wait_status);
  }
  if (termed) outcome.end = CommandOutcome::End::kTimedOut;
  return outcome;
}

Status CommandStatus(const CommandOutcome& outcome,
                     const CommandLimits& limits) {
  if (outcome.Succeeded()) return Status();
  const std::string line = CommandOutputLine(outcome.output);
  const std::string said = line.empty() ? "" : ": " + line;
  switch (outcome.end) {
    case CommandOutcome::End::kExited:
      return Status::Error("exited with status " +
                           std::to_string(outcome.status) + said);
    case CommandOutcome::End::kSignaled:
      return Status::Error("killed by signal " +
                           std::to_string(outcome.signal) + said);
    case CommandOutcome::End::kTimedOut:
      break;
  }
  return Status::Error("timed out after " + durationText(limits.time));
}

std::string CommandOutputLine(const std::string& output) {
  static constexpr std::string_view kBlank = " \t\r\v\f";
  static constexpr std::size_t kMaxBytes = 200;
  std::string_view line;
  std::size_t start = 0;
  while (start < output.size() && line.empty()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    line = std::string_view(output).substr(start, end - start);
    const std::size_t first = line.find_first_not_of(kBlank);
    line = first == std::string_view::npos
               ? std::string_view()
               : line.substr(first, line.find_last_not_of(kBlank) - first + 1);
    start = end + 1;
  }
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    std::size_t length = 1;
    std::string piece;
    char32_t cp = 0;
    if (c >= 0x20 && c < 0x7f) {
      piece.assign(1, line[i]);
    } else if (c >= 0x80 && (length = DecodeUtf8(line, i, &cp)) > 0) {
      piece.assign(line.substr(i, length));
    } else {
      // A control byte, or one that starts no UTF-8 character.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      piece = hex;
      length = 1;
    }
    if (out.size() + piece.size() > kMaxBytes) return out + "…";
    out += piece;
    i += length;
  }
  return out;
}

std::string CommandFileProblem(const std::string& path) {
  if (path.empty() || path[0] != '/') return "is not an absolute path";
  if (path.find('\0') != std::string::npos) return "holds a NUL byte";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return "does not exist";
    return ErrnoStatus("cannot be looked at", e).message();
  }
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return "is not an executable file";
  }
  return "";
}

}  // namespace zarix
