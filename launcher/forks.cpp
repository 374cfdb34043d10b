// Where the run forks, as one table over its facts: the first probe, the lock that came free
// during a wait, a start that failed. Pure; run() in main.cpp gathers the facts.
#include <optional>
#include <string>

#include "launcher.h"

namespace quenmark {

std::string ownerKey(const SocketOwner& owner) {
  std::string key;
  if (owner.uid) key = "uid " + std::to_string(*owner.uid);
  if (owner.pid) key += (key.empty() ? "pid " : " pid ") + std::to_string(*owner.pid);
  return key;
}

PortHolder answerHolder(const Health& answer) {
  if (answer.ours()) return PortHolder::ours;
  return answer.foreign() ? PortHolder::foreign : PortHolder::none;
}

PortHolder portHolder(const PortHolders& holders, bool refusedAnswer) {
  for (const SocketOwner& listener : holders.listeners) {
    if (trusted(listener)) return PortHolder::ours;
  }
  if (!holders.listeners.empty() || refusedAnswer) return PortHolder::foreign;
  return PortHolder::none;
}

DialogUp dialogUp(const std::optional<std::string>& shownKey, std::string_view ourKey) {
  if (!shownKey) return DialogUp::none;
  return !ourKey.empty() && *shownKey == ourKey ? DialogUp::sameOwner : DialogUp::otherOwner;
}

Decision decide(const Fork& fork) {
  using At = Fork::At;
  using Step = Decision::Step;
  if (fork.port == PortHolder::ours) {
    if (fork.at != At::startFailed) return {Step::handOff, 0};
    // A server of ours holds the port. With the lock, no launcher of ours is starting it, so
    // waiting gains nothing. Without one, another launcher's server may be coming up (a
    // double click where no lock can be had).
    return fork.locked ? Decision{Step::dialog, 1} : Decision{Step::awaitOurs, 0};
  }
  if (fork.port == PortHolder::none) {
    return fork.at == At::startFailed ? Decision{Step::dialog, 1} : Decision{Step::start, 0};
  }
  // Another user's server (or one not known to be ours) holds the port.
  switch (fork.at) {
    case At::firstProbe:
      // The same owner that a dialog is up about: this is the same click, or the same answer.
      if (fork.dialog == DialogUp::sameOwner) return {Step::quiet, 0};
      return {Step::start, 0};  // a start of ours fails visibly, and the log says why
    case At::tookOver:
      // The holder let go: either it failed and shows its dialog (about whatever owner), or
      // it was killed and nobody tells the user. A start of ours could only fail the same way.
      if (fork.dialog != DialogUp::none) return {Step::quiet, 0};
      return {Step::dialog, 1};
    case At::startFailed:
      if (fork.dialog == DialogUp::sameOwner) return {Step::quiet, 1};
      return {Step::dialog, 1};
  }
  return {Step::dialog, 1};
}

}  // namespace quenmark
