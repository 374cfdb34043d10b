// Where the run forks: one table of the facts at each fork and what the run does, and the
// facts' own small rules (whose answer, what holds the port, which dialog is up).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher.h"

namespace quenmark {
namespace {

using At = Fork::At;
using Step = Decision::Step;
using V = SocketOwner::Verdict;

SocketOwner owner(V verdict, std::optional<unsigned> uid, std::optional<unsigned long> pid) {
  SocketOwner o = ownerOf(verdict);
  o.uid = uid;
  o.pid = pid;
  return o;
}

TEST(Forks, Decisions) {
  constexpr PortHolder none = PortHolder::none, ours = PortHolder::ours,
                       foreign = PortHolder::foreign;
  constexpr DialogUp no = DialogUp::none, same = DialogUp::sameOwner, other = DialogUp::otherOwner;
  const struct Case {
    const char* name;
    Fork fork;
    Step step;
    int status;
  } cases[] = {
      {"first probe, ours", {At::firstProbe, false, ours, no}, Step::handOff, 0},
      {"first probe, nothing", {At::firstProbe, false, none, no}, Step::start, 0},
      {"first probe, another's, no dialog", {At::firstProbe, false, foreign, no}, Step::start, 0},
      {"first probe, another's, its dialog up",
       {At::firstProbe, false, foreign, same},
       Step::quiet,
       0},
      // A dialog about someone else: this answer is nobody's answer yet.
      {"first probe, another's, a dialog about another",
       {At::firstProbe, false, foreign, other},
       Step::start,
       0},
      {"took over, ours", {At::tookOver, true, ours, no}, Step::handOff, 0},
      {"took over, nothing", {At::tookOver, true, none, no}, Step::start, 0},
      // The holder failed and shows its dialog, whichever owner it names.
      {"took over, another's, its dialog up", {At::tookOver, true, foreign, same}, Step::quiet, 0},
      {"took over, another's, a dialog up", {At::tookOver, true, foreign, other}, Step::quiet, 0},
      // The holder was killed: nobody would tell.
      {"took over, another's, no dialog", {At::tookOver, true, foreign, no}, Step::dialog, 1},
      {"failed with the lock, ours", {At::startFailed, true, ours, no}, Step::dialog, 1},
      {"failed without a lock, ours", {At::startFailed, false, ours, no}, Step::awaitOurs, 0},
      {"failed without a lock, ours, a dialog up",
       {At::startFailed, false, ours, other},
       Step::awaitOurs,
       0},
      {"failed, nothing holds it", {At::startFailed, true, none, no}, Step::dialog, 1},
      {"failed without a lock, nothing", {At::startFailed, false, none, no}, Step::dialog, 1},
      {"failed, another's", {At::startFailed, true, foreign, no}, Step::dialog, 1},
      {"failed without a lock, another's", {At::startFailed, false, foreign, no}, Step::dialog, 1},
      {"failed, another's, its dialog up", {At::startFailed, false, foreign, same}, Step::quiet, 1},
      {"failed with the lock, another's, its dialog up",
       {At::startFailed, true, foreign, same},
       Step::quiet,
       1},
      {"failed, another's, a dialog about another",
       {At::startFailed, true, foreign, other},
       Step::dialog,
       1},
  };
  for (const Case& c : cases) {
    const Decision d = decide(c.fork);
    EXPECT_EQ(d.step, c.step) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
  }
}

TEST(Forks, Facts) {
  // Whose owner is the same across launchers: the uid and the pid, where known.
  EXPECT_EQ(ownerKey(owner(V::otherUser, 1001, std::nullopt)), "uid 1001");
  EXPECT_EQ(ownerKey(owner(V::unopenable, std::nullopt, 4242)), "pid 4242");
  EXPECT_EQ(ownerKey(owner(V::otherUser, 0, 7)), "uid 0 pid 7");
  EXPECT_EQ(ownerKey(ownerOf(V::missing)), "");

  EXPECT_EQ(dialogUp(std::nullopt, "uid 1001"), DialogUp::none);
  EXPECT_EQ(dialogUp(std::string("uid 1001"), "uid 1001"), DialogUp::sameOwner);
  EXPECT_EQ(dialogUp(std::string("uid 1001"), "uid 1002"), DialogUp::otherOwner);
  EXPECT_EQ(dialogUp(std::string("uid 1001 pid 7"), "uid 1001"), DialogUp::otherOwner);
  // Nothing known of either: not the same owner, only some dialog.
  EXPECT_EQ(dialogUp(std::string(""), ""), DialogUp::otherOwner);

  Health answer;
  EXPECT_EQ(answerHolder(answer), PortHolder::none);
  answer.owner = ownerOf(V::ours);
  EXPECT_EQ(answerHolder(answer), PortHolder::none);  // a 200 is what counts
  answer.answered = true;
  EXPECT_EQ(answerHolder(answer), PortHolder::ours);
  answer.owner = ownerOf(V::unnamed);
  EXPECT_EQ(answerHolder(answer), PortHolder::ours);
  answer.owner = ownerOf(V::closed);
  EXPECT_EQ(answerHolder(answer), PortHolder::foreign);

  const struct Case {
    const char* name;
    PortHolders holders;
    bool refused;
    PortHolder holder;
  } cases[] = {
      {"nothing", {}, false, PortHolder::none},
      {"reserved", {{}, true}, false, PortHolder::none},
      {"a refused answer, no listener named", {}, true, PortHolder::foreign},
      {"ours", {{ownerOf(V::ours)}}, false, PortHolder::ours},
      {"unnamed", {{ownerOf(V::unnamed)}}, false, PortHolder::ours},
      {"another's", {{ownerOf(V::otherUser)}}, false, PortHolder::foreign},
      {"protected", {{ownerOf(V::protectedProcess)}}, false, PortHolder::foreign},
      // A 200 of ours can come through our listener, whatever answered before.
      {"ours beside another's",
       {{ownerOf(V::otherUser), ownerOf(V::ours)}},
       true,
       PortHolder::ours},
  };
  for (const Case& c : cases) EXPECT_EQ(portHolder(c.holders, c.refused), c.holder) << c.name;
}

}  // namespace
}  // namespace quenmark
