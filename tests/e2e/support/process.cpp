/*
 * Runs a child program with pipes on its three standard streams and gathers its output as lines.
 * The constructor forks and starts one reader thread for each output pipe; these append to the
 * shared line lists under a mutex and signal a condition variable that the waiting calls sleep on.
 * The exit status is stored when the child is reaped, and later calls rely on it instead of the
 * process id.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace peerexit::e2e {

namespace {

// This process's environment with `changes` applied, made before fork
// (nothing after fork may allocate).
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  for (const auto& c : changes) {
    const std::string name = c.substr(0, c.find('='));
    // The "=" is part of the comparison, so changing PATH leaves a variable such as PATHEXT alone.
    // Removing the old entry first also keeps the name from appearing twice.
    std::erase_if(out, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children; a stray copy of a write end would
  // hold back end of file. The copies dup2 makes for the child do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no death signal, so the changed parent id
    // is the only sign of it.
    if (getppid() != parent) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The test runner may block or ignore signals; the child starts clean.
    sigset_t none;
    // A signal mask and ignored signals survive exec, hence the reset before it.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends: if it kept a write end open, the readers would never
  // see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  readers_[0] = std::thread([this, fd = out[0]] { collect(fd, Stream::out); });
  readers_[1] = std::thread([this, fd = err[0]] { collect(fd, Stream::err); });
}

// The child is killed before the readers are joined, because they block until their pipes reach
// end of file.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  close_stdin();
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

void Process::collect(int fd, Stream s) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::lock_guard<std::mutex> lock(mu_);
    // A read can end in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" for the next
    // read to complete.
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_[static_cast<int>(s)].push_back(partial.substr(start, nl - start));
    }
    partial.erase(0, start);
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // A last line without a line feed is still stored, before the stream is marked as ended.
  if (!partial.empty()) lines_[static_cast<int>(s)].push_back(partial);
  ended_[static_cast<int>(s)] = true;
  cv_.notify_all();
}

void Process::write_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0 && stdin_ >= 0) {
    ssize_t n = ::write(stdin_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Process::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::vector<std::string> Process::lines(Stream s) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_[static_cast<int>(s)];
}

// The predicate runs with the mutex held, so it must not call back into lines() or wait_line() on
// this object.
std::optional<std::string> Process::wait_line(Stream s, const std::function<bool(const std::string&)>& match,
                                             std::size_t from, std::chrono::milliseconds limit,
                                             std::size_t* at) {
  const int i = static_cast<int>(s);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mu_);
  // The position survives each wake-up, so a line already rejected is not tested again.
  for (std::size_t next = from;;) {
    for (; next < lines_[i].size(); ++next) {
      if (match(lines_[i][next])) {
        if (at) *at = next;
        return lines_[i][next];
      }
    }
    // Checked after the scan, so lines stored just before the end are still found.
    if (ended_[i]) return std::nullopt;
    // A timeout counts only if no line arrived meanwhile; otherwise the new ones are scanned
    // first.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_[i].size()) {
      return std::nullopt;
    }
  }
}

void Process::signal(int sig) {
  // Once the child is reaped its id may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 stays 3, while death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What the process wrote last may still be in the pipes: callers
      // read its logs next, so wait (bounded) until the readers reach EOF.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, 5s, [this] { return ended_[0] && ended_[1]; });
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so even a zero limit polls the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace peerexit::e2e
