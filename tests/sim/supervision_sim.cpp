// The simulation's program: runs the world of sim.h for scheduled days from a
// seed (a fresh one unless given) and prints what it did, or the first
// invariant violation with the command that replays it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "tests/sim/sim.h"

namespace {

constexpr const char* kUsage =
    "usage: supervision_sim [--days N] [--seed S] [--seeds K | --seconds T] [--verbose]\n"
    "  --days N     scheduled days per seed (default 1000)\n"
    "  --seed S     the first seed (default: a fresh one, printed)\n"
    "  --seeds K    run the K seeds S, S+1, ..., N days each (default 1)\n"
    "  --seconds T  run seeds S, S+1, ... for about T seconds of real time, N days each\n"
    "  --verbose    print every event and log line as it happens\n"
    "Exit status 0 with \"0 invariant violations\", 1 on a violation (its replay command is printed).\n";

// Accepts only a whole non-negative decimal number. `end != text` rejects text with no digits and
// `*end == '\0'` rejects trailing characters, so "12x" fails. `out` is written even on failure, so
// callers must test the result first.
bool ParseInt(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  sim::Options options;
  bool seeded = false;
  // Negative means no time limit. ParseInt refuses negative values, so the command line cannot
  // produce this marker.
  long long seconds = -1;
  long long seeds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long long n = 0;
    if (arg == "--verbose") {
      // An option that comes last or has a malformed value fails this condition and ends in the
      // bad argument branch with status 2.
      options.verbose = true;
    } else if ((arg == "--days" || arg == "--seed" || arg == "--seconds" || arg == "--seeds") && i + 1 < argc &&
               ParseInt(argv[i + 1], n)) {
      ++i;
      if (arg == "--days") options.days = n;
      // The comma keeps both assignments under the `if`. The separate flag lets `--seed 0` count
      // as a given seed.
      if (arg == "--seed") options.seed = static_cast<std::uint64_t>(n), seeded = true;
      if (arg == "--seconds") seconds = n;
      if (arg == "--seeds") seeds = n;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "supervision_sim: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (!seeded) options.seed = std::random_device{}() % 1000000000ULL;
  options.replay_program = argv[0];

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Kept apart because the loop advances options.seed.
  const std::uint64_t first_seed = options.seed;
  std::int64_t days = 0;
  int runs = 0;
  std::map<std::string, std::int64_t> counts;
  bool ok = true;
  std::string violation;
  // The stop test follows the run, so at least one seed runs even with `--seeds 0` or `--seconds
  // 0`.
  for (;;) {
    const sim::Result r = sim::Run(options);
    ++runs;
    days += r.days;
    for (const auto& [k, v] : r.counts) counts[k] += v;
    // Leaving before the increment keeps options.seed at the failing seed, whose days and counts
    // are already in the totals.
    if (!r.ok) {
      ok = false;
      violation = r.violation;
      break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // A time limit overrides the seed count and is checked only between runs, so the last run may
    // overshoot it. With `--seed 5 --seeds 3`, seeds 5, 6 and 7 run, and the break leaves
    // options.seed at 7 for the summary.
    if (seconds < 0 ? runs >= seeds : elapsed >= static_cast<double>(seconds)) break;
    ++options.seed;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  if (runs == 1) {
    std::printf("seed %llu\n", static_cast<unsigned long long>(first_seed));
  } else {
    std::printf("seeds %llu to %llu\n", static_cast<unsigned long long>(first_seed),
                static_cast<unsigned long long>(options.seed));
  }
  std::printf("scheduled days %lld\n", static_cast<long long>(days));
  std::printf("faults injected:\n");
  for (const auto& [k, v] : counts) {
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    // The 6 skips "fault " with its space.
    if (k.rfind("fault ", 0) == 0) std::printf("  %-32s %lld\n", k.c_str() + 6, static_cast<long long>(v));
  }
  std::printf("agent core behaviours:\n");
  for (const auto& [k, v] : counts) {
    if (k.rfind("agent ", 0) == 0) std::printf("  %-32s %lld\n", k.c_str() + 6, static_cast<long long>(v));
  }
  for (const char* k :
       {"verdicts", "restarts", "ended processes", "reports", "reports (restart in progress)", "windows",
        "reports left due by a manager's end", "reports due sent at the next start", "restarts over 5 in a window after a refused ledger write and a manager's end",
        "reports repeated after a refused ledger write and a manager's end"}) {
    // Indexing adds a zero for a missing name, so each listed figure is printed even if it never
    // occurred.
    std::printf("%s %lld\n", k, static_cast<long long>(counts[k]));
  }
  std::printf("days/second %.0f (%.2f s on one core)\n", elapsed > 0 ? static_cast<double>(days) / elapsed : 0.0,
              elapsed);
  if (ok) {
    std::printf("0 invariant violations\n");
    return 0;
  }
  std::printf("1 invariant violation\n%s", violation.c_str());
  return 1;
}
