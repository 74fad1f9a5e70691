#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zarix::test {

std::string ProgramUnderTest() {
  const char* program = std::getenv("ZARIX_TEST_PROGRAM");
  return program != nullptr && *program != '\0' ? program : ZARIX_BINARY;
}

void InstallProgram(const std::string& path) {
  const char* emulator = std::getenv("ZARIX_TEST_EMULATOR");
  if (emulator == nullptr || *emulator == '\0') {
    std::filesystem::copy_file(ProgramUnderTest(), path);
    chmod(path.c_str(), 0755);
    return;
  }
  const std::string copy = path + ".bin";
  std::filesystem::copy_file(ProgramUnderTest(), copy);
  chmod(copy.c_str(), 0755);
  std::ofstream(path) << "#!/bin/sh\nexec " << emulator << " '" << copy
                      << "' \"$@\"\n";
  chmod(path.c_str(), 0755);
}

namespace {

std::vector<char*> cArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& arg0,
            const std::vector<std::string>& env, const ChildStdio& stdio,
            int* out_fd, int* err_fd) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
  std::vector<std::string> args = argv;
  if (!arg0.empty()) args[0] = arg0;
  std::vector<char*> c_args = cArgs(args);
  std::vector<char*> c_env = cArgs(env);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(stdio.err_fd >= 0 ? stdio.err_fd : err_pipe[1], 2);
    for (int fd : stdio.closed) close(fd);
    // The child must not hold the test's sockets (a fake server's listener
    // would stay open in it after the test closes its own copy).
    const long max_fd = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) {
      close(static_cast<int>(fd));
    }
    if (env.empty()) {
      execv(argv[0].c_str(), c_args.data());
    } else {
      execve(argv[0].c_str(), c_args.data(), c_env.data());
    }
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

// Reads from whichever of the two descriptors has data, waiting at most
// `timeout_ms`. Returns false once both are at end of file.
bool readPipes(int* out_fd, int* err_fd, std::string* out, std::string* err,
               int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (*out_fd >= 0) fds[n++] = {*out_fd, POLLIN, 0};
  if (*err_fd >= 0) fds[n++] = {*err_fd, POLLIN, 0};
  if (n == 0) return false;
  int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == *out_fd;
    if (got > 0) {
      (is_out ? out : err)->append(buf, static_cast<std::size_t>(got));
    } else {
      close(fds[i].fd);
      (is_out ? *out_fd : *err_fd) = -1;
    }
  }
  return true;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout,
                         const std::string& arg0) {
  ProcessResult result;
  int out_fd, err_fd;
  pid_t pid = spawn(argv, arg0, {}, {}, &out_fd, &err_fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readPipes(&out_fd, &err_fd, &result.out, &result.err, 100)) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!result.timed_out && WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  }
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           const ChildStdio& stdio) {
  pid_ = spawn(argv, "", env, stdio, &out_fd_, &err_fd_);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::readSome(int timeout_ms) {
  if (!readPipes(&out_fd_, &err_fd_, &out_, &err_, timeout_ms)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  }
}

bool ChildProcess::WaitFor(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(out_, err_)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    readSome(100);
  }
  return true;
}

void ChildProcess::Drain(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < deadline) readSome(50);
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

}  // namespace zarix::test
