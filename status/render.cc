#include "status/render.h"

namespace zarix {

const char* RecordOutcomeName(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::kUnchanged:
      return "unchanged";
    case RecordOutcome::kChanged:
      return "changed";
    case RecordOutcome::kFailed:
      return "failed";
    case RecordOutcome::kNone:
      break;
  }
  return "none";
}

const char* DeliveryOutcomeName(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::kDelivered:
      return "delivered";
    case DeliveryOutcome::kFailed:
      return "failed";
    case DeliveryOutcome::kDropped:
      return "dropped";
    case DeliveryOutcome::kNone:
      break;
  }
  return "none";
}

std::string StatusPage(const StatusFacts&) { return ""; }
std::string StatusJson(const StatusFacts&) { return "{}"; }
std::string StatusMetrics(const StatusFacts&) { return ""; }
Health HealthOf(const StatusFacts&, std::int64_t) { return {}; }

}  // namespace zarix
