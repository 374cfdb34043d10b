// The POSIX bodies of how the server ended and what became of its tree: the wait status of a
// server that is the launcher's own child, else its keeper's report, or, where the keeper was
// lost, what the launcher finds in its place; and the signals' names.
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "posix_internal.h"
#include "process_tree.h"

namespace quenmark {
namespace platform {

namespace {

// How a child ended, from what waitid says of it.
Ending endingOf(const siginfo_t& info) {
  return Ending{info.si_code != CLD_EXITED, std::uint32_t(info.si_status)};
}

// The server's wait status, as its keeper reported it.
Result<Ending> endingOfStatus(int status) {
  if (WIFEXITED(status)) return Ending{false, std::uint32_t(WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) return Ending{true, std::uint32_t(WTERMSIG(status))};
  return Error{0, "the keeper reported a wait status (" + std::to_string(status) +
                      ") that is neither an exit nor a signal"};
}

// A process that could not be ended: its program and its user, as /proc tells them.
Leftover describe(pid_t pid) {
  Leftover left;
  left.pid = pid;
  const std::string folder = "/proc/" + std::to_string(pid);
  if (std::optional<std::string> comm = readWhole((folder + "/comm").c_str())) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    left.program = *comm;
  }
  // "Uid:\treal\teffective\t...": the user it acts as is the effective one.
  if (const std::optional<std::string> status = readWhole((folder + "/status").c_str())) {
    const std::size_t at = status->find("\nUid:");
    if (at != std::string::npos) {
      unsigned real = 0, effective = 0;
      if (std::sscanf(status->c_str() + at + 5, "%u %u", &real, &effective) == 2) {
        const std::optional<std::string> database = readWhole("/etc/passwd");
        const std::string name = database ? passwdName(*database, effective) : std::string();
        left.user = name.empty() ? "uid " + std::to_string(effective) : name;
      }
    }
  }
  return left;
}

// The process group and session of a child of ours (whose id no other process can have
// until we reap it); nothing when /proc cannot say.
std::optional<std::pair<pid_t, pid_t>> groupAndSession(pid_t pid) {
  const std::optional<std::string> stat =
      readWhole(("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) return std::nullopt;
  // "pid (name) state ppid pgrp session ...": the name may hold anything.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0, group = 0, session = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &state, &parent, &group, &session) !=
      4) {
    return std::nullopt;
  }
  return std::pair<pid_t, pid_t>{group, session};
}

// Every child of ours, of every thread of ours: an orphan comes to whichever one the kernel
// picks.
std::vector<pid_t> ourChildren() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    if (const std::optional<std::string> list = readWhole(path.c_str())) {
      const char* at = list->c_str();
      for (int pid = 0, used = 0; std::sscanf(at, "%d%n", &pid, &used) == 1; at += used) {
        children.push_back(pid);
      }
    }
  }
  ::closedir(tasks);
  return children;
}

// Whether the process's environment holds every one of the marks; false when there are none
// or the environment cannot be read (another user's, a setuid program's).
bool carries(pid_t pid, const std::vector<std::string>& marks) {
  if (marks.empty()) return false;
  const std::optional<std::string> environment =
      readWhole(("/proc/" + std::to_string(pid) + "/environ").c_str());
  if (!environment) return false;
  return std::all_of(marks.begin(), marks.end(), [&](const std::string& mark) {
    const std::string entry = std::string(1, '\0') + mark + '\0';
    return ('\0' + *environment).find(entry) != std::string::npos;
  });
}

// The keeper ended without its report. What it had reaped came to us (spawnServer made us a
// subreaper for this): the server, if the keeper had not reaped it yet, and the orphans of the
// tree. The server's group is killed only while the server is our child, whose zombie then
// holds the group's id; the rest only as far as it is the tree's: in the server's group, in
// the keeper's session (whose id stays the keeper's while any member lives), or carrying the
// server's own environment (a daemon in a session of its own). The user's own programs that
// came to us (a browser the opener left) are none of these, and are never touched; nor is a
// program of the tree that left all three (one that cleared its environment).
ServerEnd takeKeepersPlace(const Process::Tree& tree, pid_t server) {
  siginfo_t info{};
  const bool ours = ::waitid(P_PID, id_t(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  if (ours) {
    ::kill(-server, SIGKILL);
    ::kill(server, SIGKILL);
  }
  const auto inTree = [&](pid_t pid) {
    if (pid == server || pid == tree.keeper) return false;
    const auto ids = groupAndSession(pid);
    return (ids && (ids->first == server || ids->second == tree.keeper)) ||
           carries(pid, tree.marks);
  };
  const Clock::time_point deadline = Clock::now() + kLeftoverWait;
  for (;;) {
    bool left = false;
    for (const pid_t child : ourChildren()) {
      if (!inTree(child)) continue;
      if (endedNoReap(child, false)) {
        reap(child);
      } else {
        ::kill(child, SIGKILL);
        left = true;
      }
    }
    if (!left || Clock::now() >= deadline) break;
    ::poll(nullptr, 0, 10);
  }
  ServerEnd end{
      Error{0, "the keeper had reaped the server: how it ended went with the keeper"}, true, {}};
  for (const pid_t child : ourChildren()) {
    if (inTree(child) && !endedNoReap(child, false)) end.leftovers.push_back(describe(child));
  }
  if (!ours) return end;
  siginfo_t ended{};
  int looked;
  while ((looked = ::waitid(P_PID, id_t(server), &ended, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  if (looked == 0 && ended.si_pid == server) {
    end.ending = endingOf(ended);
  } else {
    end.ending = errnoError(errno, "waitid");
  }
  reap(server);
  return end;
}

// How the server ended, from the keeper's report once the keeper has ended; where the keeper
// ended without it, the launcher takes its place.
ServerEnd keepersReport(const Process::Tree& tree, pid_t server) {
  // The keeper's last word, written before it ended, and then what it could not end.
  int status = 0;
  if (!readWholly(tree.news, &status, sizeof status)) return takeKeepersPlace(tree, server);
  ServerEnd end{endingOfStatus(status), false, {}};
  // They came to us with the keeper's end; one that has ended since is reaped instead.
  for (pid_t left = 0; readWholly(tree.news, &left, sizeof left);) {
    if (endedNoReap(left, false)) {
      reap(left);
    } else {
      end.leftovers.push_back(describe(left));
    }
  }
  return end;
}

}  // namespace

ServerEnd howEnded(const Process& process) {
  if (!process.tree) return {Error{0, "no server was started"}, false, {}};
  if (process.tree->keeper != 0) return keepersReport(*process.tree, process.pid);
  // Our own child, left unreaped: its status is still there to be read, and nothing else of
  // its tree is ours to find.
  siginfo_t info{};
  Result<Ending> ending = Error{0, "the server has not ended"};
  if (::waitid(P_PID, id_t(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    ending = errnoError(errno, "waitid");
  } else if (info.si_pid == process.pid) {
    ending = endingOf(info);
  }
  return {std::move(ending), false, {}};
}

std::string signalName(std::uint32_t number) {
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
  };
  for (const auto& n : kNames) {
    if (std::uint32_t(n.number) == number) return n.name;
  }
  return "signal " + std::to_string(number);
}

}  // namespace platform
}  // namespace quenmark
