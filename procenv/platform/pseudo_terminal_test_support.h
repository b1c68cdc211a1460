// Test helper: a program run with its standard error (and, unless told
// otherwise, its standard output) on a pseudo-terminal of its own, as a
// person at a terminal runs it, everything the terminal received captured.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace bv::testing {

struct TerminalRun {
  int status = -1;       // exit status, -1 when the program did not end normally
  std::string terminal;  // every byte written to the terminal, untranslated
};

// Runs argv[0] (a path) with exactly the environment env ("NAME=value")
// in dir, on a new terminal `columns` wide. stdout_path: where standard
// output goes (created or truncated); empty: the terminal too. Standard
// input is /dev/null.
inline TerminalRun RunOnPseudoTerminal(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env, const std::string& dir,
                                       const std::string& stdout_path, int columns) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
  const char* slave_name = ::ptsname(master);
  if (slave_name == nullptr) {
    ::close(master);
    return run;
  }
  // Opened before the fork, so that the child holds it from the start and
  // the reads below end only when the child's side is closed.
  const int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return run;
  }
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 24;
  ::ioctl(master, TIOCSWINSZ, &size);

  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(slave);
    ::close(master);
    return run;
  }
  if (pid == 0) {
    // The child: a session of its own whose controlling terminal is the new one.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    // Bytes reach the capture as the program wrote them: no "\n" to "\r\n".
    struct termios t;
    if (::tcgetattr(slave, &t) == 0) {
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      ::tcsetattr(slave, TCSANOW, &t);
    }
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = stdout_path.empty() ? slave
                                        : ::open(stdout_path.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  ::close(slave);
  // Read until the last holder of the terminal's other end has closed it.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.terminal.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the terminal is closed on the far side
    }
  }
  ::close(master);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

}  // namespace bv::testing
