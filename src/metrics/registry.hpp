#pragma once
// Counters, gauges and histograms in the text exposition format scrapers read.
//
// Every series is defined at start-up; then the registry is sealed, which gives each writing
// thread cells of its own. A thread takes its cells the first time it counts, and from then on an
// addition is a relaxed load and store of a cell no other thread writes: no lock, no shared
// atomic, no cache line bouncing between loops. A scrape sums each series over the threads' cells
// with relaxed loads, so it sees every addition that happened before it began and possibly some
// made while it runs. Threads beyond the number of slots share one more slot, added to
// atomically; the loops never get there as long as there is a slot per loop.
//
// Gauges that go up and down are per-thread sums too: a connection counted up on one thread and
// down on another still sums right, since the cells add modulo 2^64.
//
// Values that live elsewhere (a pool's open connections, say) are sampled: a function the scrape
// calls.
//
// Thread-safety: definitions and seal() on one thread, before any other uses the registry; after
// that, handles and scrape() from any thread. Handles default to counting nothing, and a registry
// made disabled hands out only such handles, so code can be instrumented unconditionally.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::metrics {

class Registry;

enum class Type { counter, gauge, histogram };

// One counter series: only ever goes up.
class Counter {
 public:
  Counter() = default;
  void add(std::uint64_t n = 1) const noexcept;

 private:
  friend class Registry;
  Counter(const Registry* registry, std::uint32_t cell) noexcept : registry_(registry), cell_(cell) {}
  const Registry* registry_ = nullptr;
  std::uint32_t cell_ = 0;
};

// One gauge series kept as a sum of changes.
class Gauge {
 public:
  Gauge() = default;
  void add(std::int64_t delta) const noexcept;

  // Up by one while it lives.
  class Hold;

 private:
  friend class Registry;
  Gauge(const Registry* registry, std::uint32_t cell) noexcept : registry_(registry), cell_(cell) {}
  const Registry* registry_ = nullptr;
  std::uint32_t cell_ = 0;
};

class Gauge::Hold {
 public:
  explicit Hold(const Gauge& gauge) noexcept : gauge_(gauge) { gauge_.add(1); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { gauge_.add(-1); }

 private:
  Gauge gauge_;
};

// One histogram series: a count per bucket and the sum of what was observed, in the integer
// unit of its family's bounds (nanoseconds, say), shown divided by the family's scale.
class Histogram {
 public:
  Histogram() = default;
  void observe(std::uint64_t value) const noexcept;

 private:
  friend class Registry;
  Histogram(const Registry* registry, const std::vector<std::uint64_t>* bounds, std::uint32_t first) noexcept
      : registry_(registry), bounds_(bounds), first_(first) {}
  const Registry* registry_ = nullptr;
  const std::vector<std::uint64_t>* bounds_ = nullptr;
  std::uint32_t first_ = 0;  // a cell per bound, one for the rest, then the sum
};

struct FamilyDefinition {
  std::string name = {};  // [a-zA-Z_:][a-zA-Z0-9_:]*; a counter's ends in "_total"
  std::string help = {};  // any text; backslashes and line breaks are escaped
  Type type = Type::counter;
  std::vector<std::string> labels = {};  // [a-zA-Z_][a-zA-Z0-9_]*, not "__..."; a histogram's never "le"
  // A histogram's bucket upper bounds, ascending, in the observed unit; "+Inf" is implied.
  std::vector<std::uint64_t> bounds = {};
  // What the observed unit is divided by when a histogram's bounds and sum are shown.
  double scale = 1;
  // Series that are still zero are left out of a scrape: for families with many possible label
  // values of which few ever occur (every status code of every route).
  bool sparse = false;
};

class Registry {
 public:
  using FamilyId = std::size_t;

  // `slots`: how many threads get cells of their own (the event loops). A disabled registry
  // counts nothing, and its handles cost a test of a null pointer.
  explicit Registry(std::size_t slots, bool enabled = true);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  bool enabled() const noexcept { return enabled_; }

  // Definitions, before seal(). A definition that breaks a rule of the format (a malformed or
  // repeated name, a counter without "_total", label values not matching the family's labels, a
  // definition after sealing) is kept as a failure that seal() reports; the handle it returns
  // counts nothing.
  FamilyId family(FamilyDefinition definition);
  Counter counter(FamilyId family, std::vector<std::string> labelValues = {});
  Gauge gauge(FamilyId family, std::vector<std::string> labelValues = {});
  Histogram histogram(FamilyId family, std::vector<std::string> labelValues = {});
  // A counter or gauge series whose value `read` gives at each scrape, called on the scraping
  // thread; it must be safe to call from any thread.
  void sampled(FamilyId family, std::vector<std::string> labelValues, std::function<std::int64_t()> read);

  // Ends the definitions and makes the threads' cells; the first failed definition, if any.
  Expected<void> seal();

  // Every family, in the order defined, as exposition text (version 0.0.4).
  std::string scrape() const;

 private:
  friend class Counter;
  friend class Gauge;
  friend class Histogram;

  struct Family;
  struct Series;
  struct Cells;

  // This thread's cells, claimed on first use; null before sealing or when disabled.
  Cells* local() const noexcept;
  Cells* claim() const noexcept;
  std::uint32_t allocate(std::uint32_t count);
  bool define(FamilyId family, const std::vector<std::string>& labelValues, Type type);
  void refuse(std::string message);
  std::uint64_t total(std::uint32_t cell) const noexcept;

  const std::uint64_t id_;
  const bool enabled_;
  const std::size_t slotCount_;
  bool sealed_ = false;
  std::optional<Error> failure_;
  std::uint32_t cellCount_ = 0;
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::unique_ptr<Cells>> slots_;  // slotCount_ own slots, then the shared one
  mutable std::atomic<std::size_t> claimed_{0};
};

// The text of one label value or help text as the format writes it.
std::string escapeLabelValue(std::string_view value);
std::string escapeHelp(std::string_view text);

}  // namespace tavo::metrics
