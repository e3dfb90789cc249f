// Where the benchmarks' processes and threads run.  A hand-off between two
// tasks costs what the machine charges for it: a switch on one CPU, or the
// wake-up of another CPU, which on a virtual machine may have to be started
// again by its host.  The benchmarks measure a peer and the system side by
// side under the same placement, so that a ratio compares software, not
// where the scheduler happened to put the two ends.
#ifndef BENCH_PLACEMENT_PLACEMENT_H
#define BENCH_PLACEMENT_PLACEMENT_H

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

enum class Placement {
  kFree,     // as the scheduler places them
  kOneCpu,   // every task of the exchange on one CPU
  kTwoCpus,  // each end on a CPU of its own, as on two machines
};

// The CPUs this process may run on, in order.
inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Confines a thread or a single-threaded process (0: the calling thread)
// to the CPUs listed; an empty list gives it back every CPU of `all`.
inline bool PinTo(pid_t task, const std::vector<int>& cpus, const std::vector<int>& all) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus.empty() ? all : cpus) CPU_SET(c, &set);
  return sched_setaffinity(task, sizeof set, &set) == 0;
}

// The CPU each end runs on under a placement: {} for free.  The client
// side (the one that measures) comes first.
struct Ends {
  std::vector<int> client, server;
};

inline bool EndsFor(Placement p, const std::vector<int>& all, Ends* ends) {
  *ends = Ends{};
  if (p == Placement::kFree) return true;
  if (all.empty()) return false;
  // The last CPUs: the first ones take more of the machine's own work.
  if (p == Placement::kOneCpu) {
    ends->client = ends->server = {all.back()};
    return true;
  }
  if (all.size() < 2) return false;
  ends->client = {all[all.size() - 2]};
  ends->server = {all.back()};
  return true;
}

inline std::string Describe(Placement p, const Ends& e) {
  switch (p) {
    case Placement::kFree:
      return "as the scheduler places them";
    case Placement::kOneCpu:
      return "both ends on CPU " + std::to_string(e.client.front()) +
             " (a hand-off is a switch on that CPU)";
    case Placement::kTwoCpus:
      return "each end on its own CPU (" + std::to_string(e.client.front()) + " and " +
             std::to_string(e.server.front()) +
             "), as on two machines (a hand-off wakes the other CPU)";
  }
  return {};
}

// Pins a thread or a single-threaded process (0: the calling thread) to
// `cpus` for its lifetime and gives it every CPU of `all` back at the end;
// an empty `cpus` leaves it alone.
class ScopedPin {
 public:
  ScopedPin(const std::vector<int>& cpus, const std::vector<int>& all, pid_t task = 0)
      : all_(all), task_(task), pinned_(!cpus.empty()) {
    if (pinned_) PinTo(task_, cpus, all_);
  }
  ~ScopedPin() {
    if (pinned_) PinTo(task_, {}, all_);
  }
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

 private:
  std::vector<int> all_;
  pid_t task_;
  bool pinned_;
};

}  // namespace bench

#endif  // BENCH_PLACEMENT_PLACEMENT_H
