// The status server's answers, made from one StatusFacts: the page people
// read, the same facts as JSON, Prometheus metrics, and the health answer.
// Pure functions of the facts: no clock, no lock, no I/O.
#ifndef ZARIX_STATUS_RENDER_H_
#define ZARIX_STATUS_RENDER_H_

#include <cstdint>
#include <string>

#include "status/facts.h"

namespace zarix {

// The HTML page (UTF-8, Chinese like the log): every value HTML-escaped,
// no external asset, refreshing itself.
std::string StatusPage(const StatusFacts& facts);

// The same facts as one JSON object (field names documented in zarix(8)).
std::string StatusJson(const StatusFacts& facts);

// The Prometheus text exposition format, version 0.0.4.
std::string StatusMetrics(const StatusFacts& facts);

// What /healthz answers: healthy while every record holds its address, or
// has not held it for at most `grace_seconds`; otherwise not, with a
// one-line reason.
struct Health {
  bool ok = true;
  std::string reason;  // one line, no newline; "" when ok
};
Health HealthOf(const StatusFacts& facts, std::int64_t grace_seconds);

}  // namespace zarix

#endif  // ZARIX_STATUS_RENDER_H_
