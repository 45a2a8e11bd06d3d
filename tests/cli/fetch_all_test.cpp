/*
 * Tests the pool that runs numbered jobs on a bounded number of threads, the lab run built on it,
 * and the verdict, instrument list and report made from a lab's retrievals. Gate holds each job
 * until the test opens it and tracks how many are inside at once. A test can therefore wait until
 * every slot is busy, release them all, and then check the most that ever ran together. RunJobs
 * runs on its own thread so the test thread can watch it and set the stop flag. EndWith gives each
 * retrieval a verdict and a small report for the lab tests.
 */
#include "cli/fetch_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/wire/dotted_address.h"
#include "tests/support/wait_until.h"
#include "tool/words/outcome_words.h"

namespace {

using ilink::Ipv4Address;

// Work that holds every job until the test opens the gate, counting how many run at once.
class Gate {
 public:
  // Raises the high-water mark with a compare-exchange loop. On failure seen is reloaded with the
  // current maximum, so the loop ends once most_ is at least now. With now 3 and most_ 2 the
  // exchange stores 3. A rival that has already stored 4 ends the loop with no write.
  void Enter() {
    const int now = ++active_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, so that a broken pool fails the test instead of hanging it.
    cv_.wait_for(lock, testing_limits::kExchange, [&] { return open_; });
    // The count drops only after the wait, so active() counts every job still held in the gate,
    // which is what the tests poll for.
    --active_;
  }
  // Sets the flag under the mutex before notifying. A job that checks the predicate between those
  // two steps then cannot miss the wakeup and sleep until the bound.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int active() const { return active_.load(); }
  int most() const { return most_.load(); }

 private:
  // Jobs inside Enter right now; most_ is the largest value this has ever reached.
  std::atomic<int> active_{0};
  std::atomic<int> most_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_. Once true it stays true, so any job that enters later passes straight
  // through.
  bool open_ = false;
};

// Each case pairs a count of indices with a job limit, and full is the smaller of the two. For
// example, 3 indices with 64 jobs can fill only 3 slots, while 64 indices with 16 jobs fill 16.
TEST(RunJobs, RunsEachIndexOnceWithNeverMoreThanTheJobsAtOnce) {
  struct Case {
    std::size_t count;
    int jobs;
  };
  for (const Case c : {Case{10, 4}, Case{10, 1}, Case{3, 64}, Case{1, 4}, Case{64, 16}}) {
    Gate gate;
    // One counter per index, atomic because jobs on different threads increment them; each must
    // end at exactly 1.
    std::vector<std::atomic<int>> runs(c.count);
    std::size_t taken = 0;
    std::atomic<bool> stop{false};
    // RunJobs blocks until all work ends, so it runs here while the test thread waits for the gate
    // to fill and then opens it.
    std::thread pool([&] {
      taken = cli::RunJobs(
          c.count, c.jobs,
          [&](std::size_t i) {
            ++runs[i];
            gate.Enter();
          },
          stop);
    });
    const int full = static_cast<int>(std::min<std::size_t>(c.count, static_cast<std::size_t>(c.jobs)));
    // Every job slot fills before any ends: the pool runs as many at once as it may.
    EXPECT_TRUE(testwait::WaitUntil([&] { return gate.active() == full; })) << c.count << "/" << c.jobs;
    gate.Open();
    pool.join();
    // RunJobs returns how many indices it handed out; with no stop, every index is taken.
    EXPECT_EQ(taken, c.count);
    // most() equal to full shows that the limit was reached and never exceeded.
    EXPECT_EQ(gate.most(), full) << c.count << "/" << c.jobs;
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
  }
}

// With zero indices no job starts, yet the watch callback still runs once, so a caller's watch
// step happens even for an empty run.
TEST(RunJobs, NothingToDoStartsNothingAndStillWatchesOnce) {
  std::atomic<bool> stop{false};
  int watched = 0;
  EXPECT_EQ(cli::RunJobs(
                0, 4, [](std::size_t) { ADD_FAILURE() << "no work"; }, stop, [&] { ++watched; }),
            0u);
  EXPECT_EQ(watched, 1);
}

// Three jobs fill their slots and block in the gate. The stop is set before the gate opens, so
// when those three end no fourth index is taken and RunJobs returns 3.
TEST(RunJobs, AStopTakesNoFurtherIndexButLetsThoseUnderWayEnd) {
  Gate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::atomic<int> watched{0};
  std::size_t taken = 0;
  std::thread pool([&] {
    taken = cli::RunJobs(
        10, 3,
        [&](std::size_t) {
          gate.Enter();
          ++ended;
        },
        stop, [&] { ++watched; }, 1);
  });
  // ASSERT, because if the slots never fill, the stop and count checks below mean nothing.
  ASSERT_TRUE(testwait::WaitUntil([&] { return gate.active() == 3; }));
  // The caller's thread watches while the work runs.
  EXPECT_TRUE(testwait::WaitUntil([&] { return watched.load() >= 2; }));
  // The order matters: if the gate opened first, the freed slots could take further indices before
  // the stop was seen.
  stop = true;
  gate.Open();
  pool.join();
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(ended.load(), 3);
}

// Builds a retrieval for an instrument with the given verdict and a report that holds the
// verdict's JSON and the instrument's name. The report test later expects this report to come
// through unchanged.
cli::LabRetrieval EndWith(const cli::LabInstrument& instrument, cli::Verdict verdict) {
  cli::LabRetrieval end;
  end.instrument = instrument;
  end.verdict = std::move(verdict);
  end.report = {{"outcome", cli::OutcomeJson(end.verdict)}, {"instrument", {{"name", instrument.name}}}};
  return end;
}

// Makes n instruments named QX1 upward with consecutive host addresses from 2, in that order, so
// tests can compare the order of results with the order of input.
std::vector<cli::LabInstrument> Lab(int n) {
  std::vector<cli::LabInstrument> lab;
  for (int i = 0; i < n; ++i) {
    lab.push_back({"QX" + std::to_string(i + 1), Ipv4Address(198, 51, 100, static_cast<std::uint8_t>(2 + i))});
  }
  return lab;
}

// Eight instruments run with three jobs. The watch step cancels once three retrievals are waiting,
// each waiting Pause then returns early, and the five never started go through notStarted instead.
TEST(LabRun, ACancelReachesEveryRetrievalUnderWayAndStartsNoOther) {
  const std::vector<cli::LabInstrument> lab = Lab(8);
  cli::LabRun run;
  std::atomic<int> waiting{0};
  std::vector<std::string> endedNames;  // written under the run's own serialization
  cli::LabRun::Steps steps;
  steps.retrieve = [&](const cli::LabInstrument& instrument, tool::CancelToken& cancel) {
    ++waiting;
    // Waits as a retrieval's poll pause does, until its cancel (bounded).
    const bool whole = cancel.Pause(static_cast<std::uint32_t>(testing_limits::kExchange.count()));
    // Pause returning true means it waited the whole bound without a cancel, and that is treated
    // as saved; a cancelled pause gives the cancelled verdict.
    return EndWith(instrument,
                   whole ? cli::Verdict{"saved", "Saved.", 0} : cli::Verdict{"cancelled", "Cancelled.", 4});
  };
  steps.notStarted = [](const cli::LabInstrument& instrument) {
    return EndWith(instrument, {"cancelled", "Not started.", 4});
  };
  // Only retrievals that ran reach ended; the results of notStarted go into the output without it,
  // hence three names rather than eight.
  steps.ended = [&](const cli::LabRetrieval& end) { endedNames.push_back(end.instrument.name); };
  steps.watch = [&] {
    // Cancels from the watch step only once all three slots are waiting, so the cancel has to
    // reach retrievals already under way.
    if (waiting.load() == 3) run.Cancel();
  };
  const std::vector<cli::LabRetrieval> ends = run.Run(lab, 3, steps);
  EXPECT_TRUE(run.cancelled());
  ASSERT_EQ(ends.size(), lab.size());
  for (std::size_t i = 0; i < lab.size(); ++i) {
    EXPECT_EQ(ends[i].instrument.name, lab[i].name) << "in the instruments' order";
    EXPECT_EQ(cli::EndOf(ends[i].verdict), cli::LabEnd::kCancelled) << lab[i].name;
    // The first three indices ran and saw the cancel, and the rest never started, so these
    // expectations require indices to be taken in order.
    EXPECT_EQ(ends[i].verdict.sentence, i < 3 ? "Cancelled." : "Not started.") << lab[i].name;
  }
  EXPECT_EQ(endedNames.size(), 3u) << "only those that ran end with a line";
  // The third argument is 15 here and the expected exit code is 143, while the other verdict tests
  // pass 0; all eight count as cancelled in the summary.
  const cli::Verdict verdict = cli::LabVerdict(ilink::InstrumentList{}, ends, 15);
  EXPECT_EQ(verdict.word, "cancelled");
  EXPECT_EQ(verdict.exitCode, 143);
  EXPECT_EQ(verdict.sentence, "8 instruments: 8 cancelled");
}

// Twenty instruments over eight jobs with instant retrievals. The counter in ended catches any two
// calls at once, and the yield widens the window in which such an overlap would be seen.
TEST(LabRun, EndsAreReportedOneAtATimeAsTheyEndAndKeptInTheInstrumentsOrder) {
  const std::vector<cli::LabInstrument> lab = Lab(20);
  cli::LabRun run;
  std::atomic<int> inEnded{0};
  std::atomic<bool> overlapped{false};
  // A plain vector written without a lock; this relies on ended being called one at a time.
  std::vector<std::string> order;
  cli::LabRun::Steps steps;
  steps.retrieve = [](const cli::LabInstrument& instrument, tool::CancelToken&) {
    return EndWith(instrument, {"saved", "Saved " + instrument.name + ".", 0});
  };
  steps.notStarted = [](const cli::LabInstrument& instrument) {
    ADD_FAILURE() << instrument.name << " was not started";
    return cli::LabRetrieval{};
  };
  steps.ended = [&](const cli::LabRetrieval& end) {
    if (++inEnded > 1) overlapped = true;
    order.push_back(end.instrument.name);
    std::this_thread::yield();
    --inEnded;
  };
  const std::vector<cli::LabRetrieval> ends = run.Run(lab, 8, steps);
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), lab.size());
  // Sorting and then adjacent_find exposes any duplicate name, so together with the size check
  // each instrument ends exactly once.
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "each instrument ends once";
  // The returned vector follows the instruments' order, even though ended saw them in the order
  // they finished.
  for (std::size_t i = 0; i < lab.size(); ++i) EXPECT_EQ(ends[i].instrument.name, lab[i].name);
  EXPECT_EQ(cli::LabVerdict(ilink::InstrumentList{}, ends, 0).exitCode, tool::kExitSaved);
}

// The run is all-succeeded only when every retrieval was saved or had nothing new; damaged, cut
// off and cannot-connect each count as failed. For example, saved, cut-off, saved and nothing-new
// give 2 saved, 1 nothing new, 1 failed and exit 8.
TEST(LabVerdict, TheRunSucceedsOnlyWhenEveryRetrievalDid) {
  const std::vector<cli::LabInstrument> lab = Lab(4);
  const cli::Verdict saved{"saved", "Saved.", 0};
  const cli::Verdict nothingNew{cli::kNothingNewWord, "Nothing new.", 0};
  const cli::Verdict damaged{"damaged", "Saved, but damaged.", tool::kExitDamaged};
  const cli::Verdict cutOff{"cut-off", "Cut off.", tool::kExitFailed};
  const cli::Verdict noConnect{"cannot-connect", "Can't connect to instrument.", tool::kExitCannotConnect};
  struct Case {
    std::vector<cli::Verdict> ends;
    const char* word;
    int exitCode;
    const char* summary;
  };
  const Case cases[] = {
      {{saved, saved, saved}, "all-succeeded", 0, "3 instruments: 3 saved"},
      {{saved, nothingNew, nothingNew}, "all-succeeded", 0, "3 instruments: 1 saved, 2 nothing new"},
      {{nothingNew}, "all-succeeded", 0, "1 instrument: 1 nothing new"},
      {{saved, cutOff, saved, nothingNew}, "some-failed", 8, "4 instruments: 2 saved, 1 nothing new, 1 failed"},
      {{damaged, saved}, "some-failed", 8, "2 instruments: 1 saved, 1 failed"},
      {{noConnect, noConnect}, "some-failed", 8, "2 instruments: 2 failed"},
  };
  for (const Case& c : cases) {
    std::vector<cli::LabRetrieval> ends;
    // No case has more than four verdicts, which matches the four instruments from Lab(4).
    for (std::size_t i = 0; i < c.ends.size(); ++i) ends.push_back(EndWith(lab[i], c.ends[i]));
    const cli::Verdict verdict = cli::LabVerdict(ilink::InstrumentList{}, ends, 0);
    EXPECT_EQ(verdict.word, c.word) << c.summary;
    EXPECT_EQ(verdict.exitCode, c.exitCode) << c.summary;
    EXPECT_EQ(verdict.sentence, c.summary);
  }
}

// Even with every retrieval saved, a list marked incomplete makes the run some-failed, and the
// summary adds the count of senders not kept.
TEST(LabVerdict, AListThatIsNotCompleteLeftInstrumentsOutSoTheRunDidNotSucceed) {
  ilink::InstrumentList list;
  list.complete = false;
  list.sendersNotKept = 3;
  const std::vector<cli::LabRetrieval> ends = {EndWith(Lab(1)[0], {"saved", "Saved.", 0})};
  const cli::Verdict verdict = cli::LabVerdict(list, ends, 0);
  EXPECT_EQ(verdict.word, "some-failed");
  EXPECT_EQ(verdict.exitCode, tool::kExitSomeFailed);
  EXPECT_EQ(
      verdict.sentence,
      "1 instrument: 1 saved; the discovery's list is not complete: 3 further senders were not fetched from");
}

// A discovery that succeeded but found no one on one adapter gives no-instrument. A failed
// discovery keeps its own outcome word, and both exit as cannot-connect.
TEST(LabVerdict, NoInstrumentOrAFailedDiscoveryIsExit1) {
  ilink::InstrumentList none;
  none.adapters.push_back({"eth0", Ipv4Address(198, 51, 100, 1), Ipv4Address(198, 51, 100, 255)});
  const cli::Verdict empty = cli::LabVerdict(none, {}, 0);
  EXPECT_EQ(empty.word, "no-instrument");
  EXPECT_EQ(empty.exitCode, tool::kExitCannotConnect);
  EXPECT_EQ(empty.sentence, "No instrument answered on 1 wired adapter. Nothing was fetched.");

  ilink::InstrumentList failed;
  failed.outcome = ilink::ListOutcome::kNoWiredAdapter;
  const cli::Verdict noAdapter = cli::LabVerdict(failed, {}, 0);
  EXPECT_EQ(noAdapter.word, "no-wired-adapter");
  EXPECT_EQ(noAdapter.exitCode, tool::kExitCannotConnect);
}

// Entries that repeat both a name and an address collapse into one, while the same name at another
// address stays separate. First appearance fixes the order, so four listed entries give three
// instruments.
TEST(LabInstruments, OneEntryPerReportedAddressInTheListsOrder) {
  ilink::InstrumentList list;
  auto listed = [](const char* name, std::uint32_t address) {
    ilink::ListedInstrument instrument;
    instrument.name = name;
    instrument.address = address;
    instrument.senderAddress = address;
    return instrument;
  };
  list.instruments = {listed("QX2", Ipv4Address(198, 51, 100, 3)), listed("QX1", Ipv4Address(198, 51, 100, 2)),
                      listed("QX2", Ipv4Address(198, 51, 100, 3)),   // the same one on a second adapter
                      listed("QX2", Ipv4Address(198, 51, 100, 9))};  // another of the same name
  const std::vector<cli::LabInstrument> lab = cli::LabInstruments(list);
  ASSERT_EQ(lab.size(), 3u);
  EXPECT_EQ(lab[0].name, "QX2");
  EXPECT_EQ(lab[0].address, Ipv4Address(198, 51, 100, 3));
  EXPECT_EQ(lab[1].name, "QX1");
  EXPECT_EQ(lab[2].address, Ipv4Address(198, 51, 100, 9));
}

TEST(LabReport, TheLineNamesTheInstrumentEscapedAndTheJsonHoldsEachRetrievalAsItIs) {
  // The name holds an escape sequence, to check that the line shows it escaped rather than passing
  // it to a terminal.
  cli::LabRetrieval end = EndWith({"QX\x1b[31m1", Ipv4Address(198, 51, 100, 2)},
                                  {"saved", "Saved 3 log files.", 0});
  EXPECT_EQ(cli::LabLine(end), "QX\\x1b[31m1 (198.51.100.2): Saved 3 log files.");

  const std::vector<cli::LabRetrieval> ends = {end, EndWith(Lab(2)[1], {"cut-off", "Cut off.", 4})};
  const cli::Verdict verdict = cli::LabVerdict(ilink::InstrumentList{}, ends, 0);
  const nlohmann::json report = cli::LabReportJson(verdict, ends);
  // Exactly two top-level members: the outcome and the retrievals, each retrieval's own report
  // unchanged.
  EXPECT_EQ(report.size(), 2u);
  EXPECT_EQ(report["outcome"]["word"], "some-failed");
  EXPECT_EQ(report["outcome"]["exit_code"], 8);
  EXPECT_EQ(report["outcome"]["sentence"], "2 instruments: 1 saved, 1 failed");
  ASSERT_EQ(report["retrievals"].size(), 2u);
  EXPECT_EQ(report["retrievals"][0], end.report);
  EXPECT_EQ(report["retrievals"][1], ends[1].report);
}

}  // namespace
