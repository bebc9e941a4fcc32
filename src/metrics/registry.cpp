/*
 * Numbers the cells of counters, gauges and histograms as they are defined, counts into per-thread
 * arrays indexed by those numbers, and adds the arrays up as text. A definition passes define(),
 * takes consecutive cells from allocate() and is recorded in its family, while the handle carries
 * the same cell number to the caller. seal() then makes one array per slot, long enough for every
 * number handed out, so no definition may follow it. Handles reach their array through local(),
 * which caches what claim() gave the thread; scrape() walks the families and reads through
 * total().
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tavo::metrics {

namespace {

// Enough for counts: each access must be atomic, but no reader concludes anything about other
// memory from the number it sees.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Handed out once per registry, so a thread's cached claim can never be taken for the claim on a
// later registry that happens to sit at the same address.
std::uint64_t nextRegistryId() {
  // Starts at 1 because 0 is the id in a thread's empty claim, which must match no registry.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, kRelaxed);
}

// Family names may contain colons and label names may not; `colon` tells the two apart.
bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

bool isValidName(std::string_view name, bool colon) {
  if (name.empty() || !isNameStart(name.front(), colon)) return false;
  return std::all_of(name.begin(), name.end(),
                     [colon](char c) { return isNameStart(c, colon) || (c >= '0' && c <= '9'); });
}

std::string_view typeName(Type type) {
  switch (type) {
    case Type::counter: return "counter";
    case Type::gauge: return "gauge";
    case Type::histogram: return "histogram";
  }
  return "untyped";
}

// Shortest text that reads back as the same double; the format's own spelling of infinity.
std::string formatNumber(double value) {
  // fmt would write "inf" here.
  if (value == std::numeric_limits<double>::infinity()) return "+Inf";
  return fmt::format("{}", value);
}

}  // namespace

struct Registry::Cells {
  // The trailing parentheses value-initialise the array, so every cell starts at zero.
  Cells(std::uint32_t count, bool shared_) : values(new std::atomic<std::uint64_t>[count]()), shared(shared_) {}

  void add(std::uint32_t cell, std::uint64_t n) noexcept {
    std::atomic<std::uint64_t>& value = values[cell];
    // With several writers, a separate load and store could lose an addition: two threads both
    // read 5 and both store 6.
    if (shared)
      value.fetch_add(n, kRelaxed);
    else
      value.store(value.load(kRelaxed) + n, kRelaxed);  // this thread is the only writer
  }

  std::unique_ptr<std::atomic<std::uint64_t>[]> values;
  const bool shared;  // the slot of every thread beyond the own slots
};

struct Registry::Series {
  std::vector<std::string> labelValues;
  // The same number indexes every slot's array. A histogram's further cells follow it; a sampled
  // series has none and leaves it unused.
  std::uint32_t first = 0;
  std::function<std::int64_t()> read;  // set for sampled series
};

struct Registry::Family {
  FamilyDefinition definition;
  std::vector<Series> series;
};

void Counter::add(std::uint64_t n) const noexcept {
  if (!registry_) return;
  if (auto* cells = registry_->local()) cells->add(cell_, n);
}

void Gauge::add(std::int64_t delta) const noexcept {
  if (!registry_) return;
  // A negative change wraps: -1 is added as 2^64 - 1. One thread holding 1 and another holding
  // 2^64 - 1 therefore sum to 0.
  if (auto* cells = registry_->local()) cells->add(cell_, static_cast<std::uint64_t>(delta));
}

void Histogram::observe(std::uint64_t value) const noexcept {
  if (!registry_) return;
  auto* cells = registry_->local();
  if (!cells) return;
  // Finds the first bound not below the value, so bounds are inclusive. With bounds 10 and 20, a
  // value of 10 goes to bucket 0, 11 to bucket 1, and 21 to bucket 2, the one past the last bound.
  // The sum is then in cell first_ + 3.
  const auto bucket = std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin();
  cells->add(first_ + static_cast<std::uint32_t>(bucket), 1);
  cells->add(first_ + static_cast<std::uint32_t>(bounds_->size()) + 1, value);
}

Registry::Registry(std::size_t slots, bool enabled) : id_(nextRegistryId()), enabled_(enabled), slotCount_(slots) {}

Registry::~Registry() = default;

// Keeps the first failure only, since later ones are often its consequences. Nothing clears it, so
// one refusal is enough to make seal() fail.
void Registry::refuse(std::string message) {
  if (!failure_) failure_ = Error{"metrics: " + std::move(message)};
}

// A refused family is still stored and gets a usable id, so start-up code can go on defining its
// series; the failure surfaces in seal().
Registry::FamilyId Registry::family(FamilyDefinition definition) {
  if (sealed_) refuse("family " + definition.name + " defined after sealing");
  if (!isValidName(definition.name, true)) refuse("malformed name \"" + definition.name + "\"");
  if (definition.type == Type::counter && !definition.name.ends_with("_total"))
    refuse("counter " + definition.name + " does not end in _total");
  for (const auto& family : families_)
    if (family->definition.name == definition.name) refuse("family " + definition.name + " defined twice");
  for (std::size_t i = 0; i < definition.labels.size(); ++i) {
    const std::string& label = definition.labels[i];
    if (!isValidName(label, false) || label.starts_with("__"))
      refuse("malformed label name \"" + label + "\" of " + definition.name);
    if (definition.type == Type::histogram && label == "le")
      refuse("histogram " + definition.name + " has a label \"le\"");
    // Searches only the labels before this one, so a repeated label is reported at its second
    // appearance and never matches itself.
    if (std::find(definition.labels.begin(), definition.labels.begin() + static_cast<std::ptrdiff_t>(i), label) !=
        definition.labels.begin() + static_cast<std::ptrdiff_t>(i))
      refuse("label " + label + " of " + definition.name + " given twice");
  }
  if (definition.type == Type::histogram) {
    if (definition.bounds.empty()) refuse("histogram " + definition.name + " has no buckets");
    // Looks for a neighbour pair whose first is greater than or equal to its second, so equal
    // bounds are refused as well. The binary search in Histogram::observe() depends on this order.
    if (std::adjacent_find(definition.bounds.begin(), definition.bounds.end(), std::greater_equal<>()) !=
        definition.bounds.end())
      refuse("histogram " + definition.name + " has bounds out of order");
    // Written as a negation so that NaN is refused too.
    if (!(definition.scale > 0)) refuse("histogram " + definition.name + " has a scale that is not positive");
  }
  // Each family has its own heap allocation because histogram handles keep a pointer to its
  // bounds, which must stay put while families_ grows.
  families_.push_back(std::make_unique<Family>(Family{std::move(definition), {}}));
  return families_.size() - 1;
}

// Only checks; the caller allocates cells and appends the series after a true result, so a refused
// series leaves no trace but the failure.
bool Registry::define(FamilyId id, const std::vector<std::string>& labelValues, Type type) {
  if (sealed_) {
    refuse("series defined after sealing");
    return false;
  }
  if (id >= families_.size()) {
    refuse("series of an unknown family");
    return false;
  }
  const Family& family = *families_[id];
  if (family.definition.type != type) {
    refuse(fmt::format("a {} series of the {} {}", typeName(type), typeName(family.definition.type),
                       family.definition.name));
    return false;
  }
  if (labelValues.size() != family.definition.labels.size()) {
    refuse(fmt::format("{} label values for the {} labels of {}", labelValues.size(), family.definition.labels.size(),
                       family.definition.name));
    return false;
  }
  // Without labels both lists are empty and compare equal, so such a family can hold just one
  // series.
  for (const Series& series : family.series) {
    if (series.labelValues == labelValues) {
      refuse("a series of " + family.definition.name + " defined twice");
      return false;
    }
  }
  return true;
}

// Hands out consecutive numbers and never takes any back. A counter, a histogram of three bounds
// and a gauge defined in turn get cell 0, cells 1 to 5 and cell 6.
std::uint32_t Registry::allocate(std::uint32_t count) {
  const std::uint32_t first = cellCount_;
  cellCount_ += count;
  return first;
}

Counter Registry::counter(FamilyId id, std::vector<std::string> labelValues) {
  if (!define(id, labelValues, Type::counter)) return {};
  const std::uint32_t cell = allocate(1);
  families_[id]->series.push_back(Series{std::move(labelValues), cell, {}});
  // Returns only after the series is recorded, so a disabled registry still catches bad
  // definitions and shows the series as zero.
  if (!enabled_) return {};
  return Counter(this, cell);
}

Gauge Registry::gauge(FamilyId id, std::vector<std::string> labelValues) {
  if (!define(id, labelValues, Type::gauge)) return {};
  const std::uint32_t cell = allocate(1);
  families_[id]->series.push_back(Series{std::move(labelValues), cell, {}});
  if (!enabled_) return {};
  return Gauge(this, cell);
}

Histogram Registry::histogram(FamilyId id, std::vector<std::string> labelValues) {
  if (!define(id, labelValues, Type::histogram)) return {};
  Family& family = *families_[id];
  // Two cells beyond the bounds: one for values above the last bound, one for the sum.
  const std::uint32_t first = allocate(static_cast<std::uint32_t>(family.definition.bounds.size()) + 2);
  family.series.push_back(Series{std::move(labelValues), first, {}});
  if (!enabled_) return {};
  return Histogram(this, &family.definition.bounds, first);
}

void Registry::sampled(FamilyId id, std::vector<std::string> labelValues, std::function<std::int64_t()> read) {
  // Must come before define(), which is given the family's own type below and so would accept a
  // histogram.
  if (id < families_.size() && families_[id]->definition.type == Type::histogram) {
    refuse("a sampled series of the histogram " + families_[id]->definition.name);
    return;
  }
  // The id is tested first because the call to define() already indexes families_ with it.
  if (id >= families_.size() || !define(id, labelValues, families_[id]->definition.type)) {
    if (id >= families_.size()) refuse("series of an unknown family");
    return;
  }
  if (!read) {
    refuse("a sampled series of " + families_[id]->definition.name + " without a function");
    return;
  }
  families_[id]->series.push_back(Series{std::move(labelValues), 0, std::move(read)});
}

Expected<void> Registry::seal() {
  if (sealed_) refuse("sealed twice");
  // Leaves sealed_ false when a definition failed, so handles go on finding no cells and count
  // nothing.
  if (failure_) return *failure_;
  if (enabled_) {
    // One more cell than asked for, so a registry of no series still has cells to point at.
    for (std::size_t i = 0; i <= slotCount_; ++i)
      slots_.push_back(std::make_unique<Cells>(cellCount_ + 1, i == slotCount_));
  }
  // Set once the slots exist, since claim() takes it as leave to index slots_. A disabled registry
  // is sealed with slots_ empty.
  sealed_ = true;
  return {};
}

Registry::Cells* Registry::local() const noexcept {
  struct Claim {
    std::uint64_t registry = 0;
    Cells* cells = nullptr;
  };
  // Remembers one registry at a time. A thread that turns to another registry claims there anew;
  // what it counted before stays in its earlier slot and is still summed.
  thread_local Claim claim;
  if (claim.registry == id_) return claim.cells;
  Cells* cells = this->claim();
  if (cells) claim = Claim{id_, cells};
  return cells;
}

Registry::Cells* Registry::claim() const noexcept {
  // Sealing happened before any loop thread started, so a thread that sees no slots is the
  // start-up thread counting early: what it counts is dropped, and it claims again later.
  if (!enabled_ || !sealed_) return nullptr;
  // Each claim gets a distinct index. With two own slots the first two claims get 0 and 1, and 2,
  // 3 and later ones are all capped to 2, the shared slot.
  const std::size_t index = claimed_.fetch_add(1, kRelaxed);
  return slots_[std::min(index, slotCount_)].get();
}

// The sum may wrap, which gauges rely on. The slots are read one after another, not as a snapshot
// of one instant.
std::uint64_t Registry::total(std::uint32_t cell) const noexcept {
  std::uint64_t sum = 0;
  for (const auto& slot : slots_) sum += slot->values[cell].load(kRelaxed);
  return sum;
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Quotes stay as they are, unlike in label values, because help text is not written between
// quotes.
std::string escapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// "{a="x",b="y"}" with an extra label at the end when one is given; "" when there is none.
void appendLabels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return;
  out.push_back('{');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Values are paired with names by position; define() has made sure there are as many of one as
    // of the other.
    out.append(names[i]).append("=\"").append(escapeLabelValue(values[i])).push_back('"');
  }
  if (!extraName.empty()) {
    if (!names.empty()) out.push_back(',');
    // Not escaped: the one caller that passes an extra value passes a formatted number.
    out.append(extraName).append("=\"").append(extraValue).push_back('"');
  }
  out.push_back('}');
}

}  // namespace

std::string Registry::scrape() const {
  std::string out;
  for (const auto& family : families_) {
    const FamilyDefinition& definition = family->definition;
    out.append("# HELP ").append(definition.name).append(" ").append(escapeHelp(definition.help)).push_back('\n');
    out.append("# TYPE ").append(definition.name).append(" ").append(typeName(definition.type)).push_back('\n');
    for (const Series& series : family->series) {
      if (definition.type != Type::histogram) {
        std::string value;
        // A sampled series is read even when the registry is disabled or unsealed; the others show
        // 0 while there are no slots. A gauge's total is cast back to signed, so 2^64 - 3 is shown
        // as -3.
        if (series.read)
          value = fmt::format("{}", series.read());
        else if (slots_.empty())
          value = "0";
        else if (definition.type == Type::gauge)
          value = fmt::format("{}", static_cast<std::int64_t>(total(series.first)));
        else
          value = fmt::format("{}", total(series.first));
        // Also leaves out a sparse gauge whose ups and downs cancel out, until it moves again.
        if (definition.sparse && value == "0") continue;
        out.append(definition.name);
        appendLabels(out, definition.labels, series.labelValues);
        out.append(" ").append(value).push_back('\n');
        continue;
      }
      // Buckets are kept apart and added up here, so each line is the sum of those before it and
      // the count is the last bucket whatever additions a scrape races with.
      std::vector<std::uint64_t> buckets(definition.bounds.size() + 1, 0);
      std::uint64_t sum = 0;
      if (!slots_.empty()) {
        for (std::size_t i = 0; i < buckets.size(); ++i)
          buckets[i] = total(series.first + static_cast<std::uint32_t>(i));
        // buckets.size() is one more than the number of bounds, which is the offset where
        // observe() adds the values.
        sum = total(series.first + static_cast<std::uint32_t>(buckets.size()));
      }
      std::uint64_t count = 0;
      for (auto n : buckets) count += n;
      // Tests the count rather than the sum, since observations of zero leave the sum at zero but
      // must still be shown.
      if (definition.sparse && count == 0) continue;
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < buckets.size(); ++i) {
        // Bucket counts of 2, 0 and 1 come out as 2, 2 and 3.
        cumulative += buckets[i];
        // Bounds are divided only for display: 500000 with a scale of 1e9 is shown as 0.0005. The
        // last bucket has no bound and gets "+Inf".
        const std::string bound = i < definition.bounds.size()
                                      ? formatNumber(static_cast<double>(definition.bounds[i]) / definition.scale)
                                      : formatNumber(std::numeric_limits<double>::infinity());
        out.append(definition.name).append("_bucket");
        appendLabels(out, definition.labels, series.labelValues, "le", bound);
        out.append(" ").append(fmt::format("{}", cumulative)).push_back('\n');
      }
      out.append(definition.name).append("_sum");
      appendLabels(out, definition.labels, series.labelValues);
      // The sum is read apart from the buckets, so during a scrape it can be ahead of or behind
      // the count by observations still in progress.
      out.append(" ").append(formatNumber(static_cast<double>(sum) / definition.scale)).push_back('\n');
      out.append(definition.name).append("_count");
      appendLabels(out, definition.labels, series.labelValues);
      out.append(" ").append(fmt::format("{}", count)).push_back('\n');
    }
  }
  return out;
}

}  // namespace tavo::metrics
