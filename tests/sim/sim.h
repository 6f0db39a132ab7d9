// A deterministic simulation of the manager's supervision: the real health
// monitor, its verdict and ledger, the service monitor's check and the SCM
// adapter run against a simulated agent core, SCM, file faults and clock for
// many scheduled days, with faults drawn from one seed and every invariant of
// supervision checked at each step. The same options give the same run, byte
// for byte, so a failure replays from its seed.
//
//   sim::Options options;
//   options.seed = 42;
//   options.days = 1000;
//   const sim::Result result = sim::Run(options);
//   std::cout << result.text;   // figures, or the violation with its trace
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim {

struct Options {
  std::uint64_t seed = 1;
  std::int64_t days = 1000;
  // Every world event and log line is printed as it happens.
  bool verbose = false;
  // How the run is replayed: the program and the options before the seed.
  std::string replay_program = "supervision_sim";
};

struct Result {
  bool ok = true;
  std::int64_t days = 0;
  // Counts by name: faults injected by kind ("fault ..."), verdicts,
  // restarts, ended processes, reports.
  std::map<std::string, std::int64_t> counts;
  // On a violation: the step, the invariant, the last events and the replay
  // command; otherwise empty.
  std::string violation;
};

Result Run(const Options& options);

}  // namespace sim
