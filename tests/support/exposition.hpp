#pragma once
// A strict reader of the metrics text exposition format, for tests of what the service exposes:
// stricter than a scraper, so that anything it accepts every scraper reads the same way. Free of
// GoogleTest.
//
// It refuses: a sample before its family's HELP and TYPE, a family given twice or split, a
// sample named for another family (histograms: only _bucket, _sum and _count), malformed names,
// labels or values, escapes other than \\, \" and \n, a repeated label, a counter not ending in
// _total or going below zero, a histogram series whose buckets are not ascending and cumulative,
// whose last bucket is not +Inf, or whose _count differs from it or that lacks _sum or _count,
// and text that does not end in a line feed. Blank lines and comments other than HELP and TYPE
// are refused too: the service writes none.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::test {

using MetricLabels = std::map<std::string, std::string>;

struct MetricSample {
  std::string name;  // with _bucket, _sum or _count for a histogram's
  MetricLabels labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;  // unescaped
  std::string type;  // counter, gauge, histogram
  std::vector<MetricSample> samples;
};

struct Exposition {
  std::vector<MetricFamily> families;  // in the order given

  const MetricFamily* family(std::string_view name) const;
  // The value of the sample with exactly these labels; nullopt when there is none.
  std::optional<double> find(std::string_view sample, const MetricLabels& labels = {}) const;
  // The same, an absent sample counting as 0 (the service leaves out series still at zero).
  double value(std::string_view sample, const MetricLabels& labels = {}) const { return find(sample, labels).value_or(0); }
  // The sum over every sample of that name whose labels include these.
  double sum(std::string_view sample, const MetricLabels& having = {}) const;
};

// The text read, or the first fault with its line number in `error`.
struct ExpositionRead {
  Exposition exposition;
  std::string error;  // empty when the text is well-formed
};
ExpositionRead parseExposition(std::string_view text);

}  // namespace tavo::test
