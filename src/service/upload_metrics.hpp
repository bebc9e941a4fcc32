#pragma once
// The upload endpoint's figures. Default handles count nothing, so a handler built without them
// (in tests, or with metrics off) runs the same code.

#include "metrics/registry.hpp"

namespace tavo::service {

struct UploadMetrics {
  metrics::Gauge waiting;     // uploads whose task is queued and that wait for its result
  metrics::Counter received;  // result messages read by waiting uploads
  metrics::Counter matched;   // of those, the ones that were the result of the upload reading it
};

}  // namespace tavo::service
