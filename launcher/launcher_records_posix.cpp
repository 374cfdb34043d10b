// The POSIX records of the running launchers, beside the locks (instance_lock_posix.cpp):
// each launcher that holds stop requests leaves one, put there whole, and `--stop` asks each
// launcher that a record names to stop once the process checks out as that very launcher.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "instance_lock.h"
#include "launcher.h"
#include "posix_internal.h"

namespace quenmark {
namespace platform {

namespace {

// Where records are: the folder and the start of their names there.
struct Place {
  Handle folder;
  std::string_view prefix;
};

constexpr std::string_view kRuntimePrefix = "quenmark-launcher-";
constexpr std::string_view kDataPrefix = "launcher-";
constexpr std::string_view kRecordEnd = ".record";

Result<Handle> openDataFolder(const std::string& dataFolder) {
  Handle folder(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errnoError(errno, dataFolder);
  return folder;
}

std::string recordName(std::string_view prefix, long pid) {
  return std::string(prefix) + std::to_string(pid) + std::string(kRecordEnd);
}

// The pid a record's name gives, when it is one of that place's names.
std::optional<long> pidOfName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(kRecordEnd)) return {};
  name.remove_prefix(prefix.size());
  name.remove_suffix(kRecordEnd.size());
  if (name.empty() || name.size() > 10) return {};
  long pid = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return {};
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? std::optional<long>(pid) : std::nullopt;
}

#if defined(__linux__)
std::optional<std::string> linkText(const std::string& path) {
  std::string text(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::string bootId() {
  std::string id = readWhole("/proc/sys/kernel/random/boot_id").value_or("");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.empty() ? "-" : id;
}

// What the process with that pid is now, as a record would say; nothing when it is gone.
std::optional<RecordedLauncher> processNow(long pid, const std::string& boot) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::optional<std::string> stat = readWhole((proc + "/stat").c_str());
  if (!stat) return std::nullopt;
  const std::optional<unsigned long long> started = startTimeInStat(*stat);
  const std::optional<std::string> exe = linkText(proc + "/exe");
  if (!started || !exe) return std::nullopt;
  return RecordedLauncher{pid, *started, boot, *exe};
}

// Whether the process's real and effective users are both ours.
bool ofOurUser(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const std::optional<std::string> status = readWhole(path.c_str());
  if (!status) return false;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(status->c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return false;
  return real == ::geteuid() && effective == ::geteuid();
}
#endif

// A recorded launcher that checked out: its pid, and its pidfd where there is one (which
// pins the process: no other can take its pid while we hold it).
struct Candidate {
  RecordedLauncher recorded;
  Handle pidfd;
};

// The candidate a record names, when the process is the very launcher that wrote it; else
// nothing, and the record is stale.
std::optional<Candidate> checkOut(const RecordedLauncher& recorded, const std::string& boot) {
#if defined(__linux__)
  if (recorded.pid == ::getpid() || recorded.boot != boot) return std::nullopt;
  // The pidfd first: the checks below then judge the process it refers to.
  Handle pidfd = pidfdOpen(static_cast<pid_t>(recorded.pid));
  const std::optional<RecordedLauncher> now = processNow(recorded.pid, boot);
  if (!now || now->started != recorded.started ||
      !sameExecutable(recorded.executable, now->executable) || !ofOurUser(recorded.pid)) {
    return std::nullopt;
  }
  return Candidate{recorded, std::move(pidfd)};
#else
  (void)recorded;
  (void)boot;
  return std::nullopt;
#endif
}

// A termination request, marked as the one `--stop` sends.
bool askToStop(const Candidate& c) {
  siginfo_t info{};
  info.si_signo = SIGTERM;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = kStopMark;
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
  if (c.pidfd.valid()) {
    if (::syscall(SYS_pidfd_send_signal, fd(c.pidfd), SIGTERM, &info, 0) == 0) return true;
    return errno == ESRCH;  // it has ended already
  }
#endif
  // Without a pidfd the process was checked just now; its pid is taken again only after
  // it has ended and the pids have come round.
  sigval value{};
  value.sival_int = kStopMark;
  if (::sigqueue(static_cast<pid_t>(c.recorded.pid), SIGTERM, value) == 0) return true;
  return errno == ESRCH;
}

// Whether the candidate ends by the deadline.
bool endsBy(const Candidate& c, const std::string& boot, Clock::time_point deadline) {
  if (c.pidfd.valid()) return pollUntil(fd(c.pidfd), POLLIN, deadline);
#if defined(__linux__)
  for (;;) {
    const std::optional<RecordedLauncher> now = processNow(c.recorded.pid, boot);
    if (!now || now->started != c.recorded.started) return true;
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
#else
  (void)boot;
  (void)deadline;
  return false;
#endif
}

// The records of a place: the candidates among them; stale ones are removed.
void collect(const Place& place, const std::string& boot, std::vector<Candidate>& into) {
  const int copy = ::fcntl(fd(place.folder), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (pidOfName(entry->d_name, place.prefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const Handle file(
        ::openat(fd(place.folder), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // Only a file of this user's: no one else may plant a pid for us to signal.
    if (!file.valid() || ::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_size > 8192) {
      continue;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::read(fd(file), text.data(), text.size()) != static_cast<ssize_t>(text.size())) continue;
    const std::optional<RecordedLauncher> recorded = parseLauncherRecord(text);
    std::optional<Candidate> candidate;
    if (recorded && recorded->pid == pidOfName(name, place.prefix)) {
      if (recorded->pid == ::getpid()) continue;
      candidate = checkOut(*recorded, boot);
    }
    if (candidate) {
      into.push_back(std::move(*candidate));
    } else {
      ::unlinkat(fd(place.folder), name.c_str(), 0);
    }
  }
}

}  // namespace

LauncherRecord::LauncherRecord(Handle f, std::string n)
    : folder(std::move(f)), name(std::move(n)) {}

LauncherRecord::~LauncherRecord() {
  if (folder.valid() && !name.empty()) ::unlinkat(fd(folder), name.c_str(), 0);
}

LauncherRecord recordLauncher(std::string_view runtimeFolders, const std::string& dataFolder) {
#if defined(__linux__)
  Place place{privateRuntimeFolder(runtimeFolders), kRuntimePrefix};
  if (!place.folder.valid()) {
    Result<Handle> data = openDataFolder(dataFolder);
    if (!data) return {};
    place = {std::move(*data), kDataPrefix};
  }
  const long pid = ::getpid();
  const std::string boot = bootId();
  const std::optional<RecordedLauncher> self = processNow(pid, boot);
  if (!self) return {};
  // Put there whole in one rename, so that `--stop` never reads half a record (and takes it
  // for a stale one).
  const std::string name = recordName(place.prefix, pid);
  const std::string partial = name + ".new";
  ::unlinkat(fd(place.folder), partial.c_str(), 0);
  const Handle file(::openat(fd(place.folder), partial.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return {};
  const std::string text = launcherRecordText(*self);
  const bool written = ::write(fd(file), text.data(), text.size()) == ssize_t(text.size());
  if (!written ||
      ::renameat(fd(place.folder), partial.c_str(), fd(place.folder), name.c_str()) != 0) {
    ::unlinkat(fd(place.folder), partial.c_str(), 0);
    return {};
  }
  return LauncherRecord(std::move(place.folder), name);
#else
  (void)runtimeFolders;
  (void)dataFolder;
  return {};
#endif
}

Result<Stopped> stopLaunchers(std::string_view runtimeFolders, const std::string& dataFolder,
                              std::chrono::milliseconds bound) {
  // Both places: a launcher started while the runtime folder was missing or not private
  // recorded itself in the data folder.
  std::vector<Place> places;
  if (Handle runtime = privateRuntimeFolder(runtimeFolders); runtime.valid()) {
    places.push_back({std::move(runtime), kRuntimePrefix});
  }
  Result<Handle> data = openDataFolder(dataFolder);
  if (data) {
    places.push_back({std::move(*data), kDataPrefix});
  } else if (places.empty() && data.error().code != ENOENT) {
    // No place any launcher of ours could have recorded itself in (nor locked).
    return data.error();
  }
#if !defined(__linux__)
  if (!places.empty()) return Error{0, "this system gives no start time to tell a launcher by"};
#endif
  const std::string boot =
#if defined(__linux__)
      bootId();
#else
      "";
#endif
  std::vector<Candidate> candidates;
  for (const Place& place : places) collect(place, boot, candidates);

  Stopped stopped;
  std::vector<const Candidate*> asked;
  for (const Candidate& c : candidates) {
    if (askToStop(c)) {
      asked.push_back(&c);
    } else {
      stopped.running.push_back(c.recorded.pid);
    }
  }
  const Clock::time_point deadline = Clock::now() + bound;
  for (const Candidate* c : asked) {
    (endsBy(*c, boot, deadline) ? stopped.ended : stopped.running).push_back(c->recorded.pid);
  }
  return stopped;
}

}  // namespace platform
}  // namespace quenmark
