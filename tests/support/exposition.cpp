/*
 * Reads the text in one pass, a line at a time, and afterwards checks each histogram as a whole.
 * The small parsers take what they recognise off the front of a shared view, so each one starts
 * where the one before stopped, and they throw Fault at the first thing they refuse.
 * parseExposition catches that and turns it into the error string, so callers see no exception for
 * malformed text. The lookups at the end are plain scans over the families collected.
 */
#include "support/exposition.hpp"

#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace tavo::test {

namespace {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A digit is refused only in first place. The colon is let through for metric names and not for
// label names, which is what the callers' flag decides.
bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':')) return true;
  return !first && c >= '0' && c <= '9';
}

// A name at the front of `rest`, taken off it.
std::string takeName(std::string_view& rest, bool colon) {
  std::size_t n = 0;
  while (n < rest.size() && nameChar(rest[n], n == 0, colon)) ++n;
  if (n == 0) throw Fault("expected a name at \"" + std::string(rest.substr(0, 20)) + "\"");
  std::string name(rest.substr(0, n));
  rest.remove_prefix(n);
  return name;
}

double parseValue(std::string_view text) {
  if (text == "+Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  if (text == "NaN") return NAN;
  if (text.empty()) throw Fault("no value");
  // strtod needs a terminated string, which a view into the middle of a line is not.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // strtod would take "inf", "nan" and hexadecimal too; the format spells floats as Go does.
  if (end != copy.c_str() + copy.size() || copy.find_first_of("xXiInN") != std::string::npos)
    throw Fault("malformed value \"" + copy + "\"");
  return value;
}

// Expects `rest` to start at the opening brace and leaves it just past the closing one: `{a="x"}
// 3` gives one label and leaves ` 3`. An empty pair of braces gives no labels.
MetricLabels parseLabels(std::string_view& rest) {
  MetricLabels labels;
  rest.remove_prefix(1);  // "{"
  while (true) {
    if (rest.starts_with('}')) {
      rest.remove_prefix(1);
      return labels;
    }
    std::string name = takeName(rest, false);
    if (name.starts_with("__")) throw Fault("reserved label name " + name);
    if (!rest.starts_with("=\"")) throw Fault("expected =\" after label " + name);
    rest.remove_prefix(2);
    std::string value;
    while (true) {
      // A raw line feed inside a value ends up here when the text comes through parseExposition,
      // which has already cut the line at it.
      if (rest.empty()) throw Fault("unterminated label value of " + name);
      const char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"') break;
      if (c == '\n') throw Fault("raw line feed in label value of " + name);
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      if (rest.empty()) throw Fault("dangling backslash in label value of " + name);
      const char e = rest.front();
      rest.remove_prefix(1);
      if (e == '\\') value.push_back('\\');
      else if (e == '"') value.push_back('"');
      else if (e == 'n') value.push_back('\n');
      else throw Fault(std::string("unknown escape \\") + e + " in label value of " + name);
    }
    if (!labels.emplace(name, value).second) throw Fault("label " + name + " given twice");
    if (rest.starts_with(',')) {
      rest.remove_prefix(1);
      // Has to be caught before going round again, where a closing brace would be accepted as the
      // end of the list.
      if (rest.starts_with('}')) throw Fault("trailing comma in labels");
      continue;
    }
    if (!rest.starts_with('}')) throw Fault("expected , or } after label " + name);
  }
}

// Label values also know an escaped quote; here it is refused. Both characters of an escape are
// consumed together, so two backslashes followed by n become one backslash and an n, not a line
// feed.
std::string unescapeHelp(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Checked before the index moves on, so the read below stays inside the text.
    if (i + 1 == text.size()) throw Fault("dangling backslash in HELP");
    const char e = text[++i];
    if (e == '\\') out.push_back('\\');
    else if (e == 'n') out.push_back('\n');
    else throw Fault(std::string("unknown escape \\") + e + " in HELP");
  }
  return out;
}

void checkHistogram(const MetricFamily& family) {
  // Series by their labels without "le".
  struct Series {
    std::vector<std::pair<double, double>> buckets;
    std::optional<double> sum, count;
  };
  // Lines of one series may come in any order: whichever is first creates the entry, and a part
  // that never came shows as an empty member in the second loop.
  std::map<MetricLabels, Series> series;
  for (const MetricSample& sample : family.samples) {
    MetricLabels key = sample.labels;
    if (sample.name == family.name + "_bucket") {
      auto le = key.find("le");
      if (le == key.end()) throw Fault("bucket of " + family.name + " without le");
      const double bound = parseValue(le->second);
      // Without its bound the key equals that of the matching _sum and _count, which brings the
      // three together.
      key.erase(le);
      series[key].buckets.emplace_back(bound, sample.value);
    } else if (sample.name == family.name + "_sum") {
      if (key.count("le")) throw Fault("_sum of " + family.name + " with le");
      if (series[key].sum) throw Fault("_sum of " + family.name + " twice");
      series[key].sum = sample.value;
    } else {
      if (key.count("le")) throw Fault("_count of " + family.name + " with le");
      if (series[key].count) throw Fault("_count of " + family.name + " twice");
      series[key].count = sample.value;
    }
  }
  for (const auto& [labels, s] : series) {
    if (s.buckets.empty() || !s.sum || !s.count) throw Fault("histogram " + family.name + " series incomplete");
    for (std::size_t i = 1; i < s.buckets.size(); ++i) {
      // Bounds are compared in the order of the text, without sorting. Written as a negated
      // comparison so that a NaN bound fails too; equal bounds are also refused, while equal
      // counts in the next check are fine.
      if (!(s.buckets[i].first > s.buckets[i - 1].first)) throw Fault("buckets of " + family.name + " not ascending");
      if (s.buckets[i].second < s.buckets[i - 1].second) throw Fault("buckets of " + family.name + " not cumulative");
    }
    if (s.buckets.back().first != INFINITY) throw Fault("last bucket of " + family.name + " is not +Inf");
    // Buckets of 2 up to 1, 5 up to 10 and 5 up to +Inf need a _count of 5.
    if (s.buckets.back().second != *s.count) throw Fault("_count of " + family.name + " is not its +Inf bucket");
    if (s.buckets.front().second < 0) throw Fault("negative bucket in " + family.name);
  }
}

}  // namespace

// Empty text is well-formed and has no families. On a fault, what was read before it stays in the
// result, so check `error` before relying on the families.
ExpositionRead parseExposition(std::string_view text) {
  ExpositionRead read;
  std::vector<MetricFamily>& families = read.exposition.families;
  std::set<std::string> seen;
  std::size_t lineNumber = 0;
  try {
    if (!text.empty() && !text.ends_with('\n')) throw Fault("the text does not end in a line feed");
    // HELP and TYPE of the family now being read; samples only once both came.
    MetricFamily* current = nullptr;
    bool typed = false;
    while (!text.empty()) {
      ++lineNumber;
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      if (line.empty()) throw Fault("blank line");
      if (line.starts_with("# HELP ")) {
        std::string_view rest = line.substr(7);
        const std::string name = takeName(rest, true);
        if (!rest.starts_with(' ')) throw Fault("HELP of " + name + " without text");
        // The set remembers names for the whole text, so a family that resumes after another one
        // is caught here as a repeat.
        if (!seen.insert(name).second) throw Fault("family " + name + " given twice");
        families.push_back(MetricFamily{name, unescapeHelp(rest.substr(1)), "", {}});
        // Taken anew after each push_back, which may move the families and leave an older pointer
        // dangling.
        current = &families.back();
        typed = false;
        continue;
      }
      if (line.starts_with("# TYPE ")) {
        std::string_view rest = line.substr(7);
        const std::string name = takeName(rest, true);
        // The flag refuses a second TYPE for the same family. Samples cannot slip in between HELP
        // and TYPE, as they need the flag set.
        if (!current || current->name != name || typed) throw Fault("TYPE of " + name + " not right after its HELP");
        if (!rest.starts_with(' ')) throw Fault("TYPE of " + name + " without a type");
        const std::string type(rest.substr(1));
        if (type != "counter" && type != "gauge" && type != "histogram")
          throw Fault("type \"" + type + "\" of " + name);
        if (type == "counter" && !name.ends_with("_total")) throw Fault("counter " + name + " does not end in _total");
        current->type = type;
        typed = true;
        continue;
      }
      if (line.starts_with('#')) throw Fault("comment other than HELP or TYPE");
      if (!current || !typed) throw Fault("sample before HELP and TYPE");
      std::string_view rest = line;
      MetricSample sample;
      sample.name = takeName(rest, true);
      if (current->type == "histogram") {
        const std::string& n = current->name;
        if (sample.name != n + "_bucket" && sample.name != n + "_sum" && sample.name != n + "_count")
          throw Fault("sample " + sample.name + " in histogram " + n);
      } else if (sample.name != current->name) {
        throw Fault("sample " + sample.name + " in family " + current->name);
      }
      if (rest.starts_with('{')) sample.labels = parseLabels(rest);
      if (!rest.starts_with(' ')) throw Fault("expected a space before the value of " + sample.name);
      rest.remove_prefix(1);
      if (rest.find(' ') != std::string_view::npos) throw Fault("a timestamp or more after the value of " + sample.name);
      sample.value = parseValue(rest);
      // The negated comparison refuses NaN along with negative numbers, here and for histograms; a
      // gauge may hold either.
      if (current->type == "counter" && !(sample.value >= 0)) throw Fault("counter " + sample.name + " below zero");
      if (current->type == "histogram" && !(sample.value >= 0)) throw Fault("negative sample " + sample.name);
      // Labels are compared as sorted maps, so the same pairs written in another order still count
      // as a repeat.
      for (const MetricSample& other : current->samples)
        if (other.name == sample.name && other.labels == sample.labels) throw Fault("sample " + sample.name + " twice");
      current->samples.push_back(std::move(sample));
    }
    // Waits until all lines are in, since a series can only be judged complete then. A fault found
    // here therefore carries the number of the last line, not of the offending one.
    for (const MetricFamily& family : families)
      if (family.type == "histogram") checkHistogram(family);
  } catch (const Fault& fault) {
    read.error = "line " + std::to_string(lineNumber) + ": " + fault.what();
  }
  return read;
}

// The pointer leads into this object's vector, so it is good only while the exposition lives and
// its families are unchanged.
const MetricFamily* Exposition::family(std::string_view name) const {
  for (const MetricFamily& f : families)
    if (f.name == name) return &f;
  return nullptr;
}

// The label sets must be equal: with the default empty set, a sample that carries any label is
// passed over.
std::optional<double> Exposition::find(std::string_view sample, const MetricLabels& labels) const {
  for (const MetricFamily& f : families)
    for (const MetricSample& s : f.samples)
      if (s.name == sample && s.labels == labels) return s.value;
  return std::nullopt;
}

// With samples of 3 for `{code="200",m="GET"}` and 4 for `{code="200",m="PUT"}`, asking for code
// 200 gives 7. No conditions add up every sample of the name, and no match gives 0.
double Exposition::sum(std::string_view sample, const MetricLabels& having) const {
  double total = 0;
  for (const MetricFamily& f : families)
    for (const MetricSample& s : f.samples) {
      if (s.name != sample) continue;
      bool match = true;
      for (const auto& [k, v] : having) {
        auto it = s.labels.find(k);
        match = match && it != s.labels.end() && it->second == v;
      }
      if (match) total += s.value;
    }
  return total;
}

}  // namespace tavo::test
