/*
 * Stores benchmark runs, answers lookups on them in nanoseconds and writes figures as Markdown,
 * next to helpers for flags, medians, CPU clocks and /proc. Lookups find a run only after
 * ReportRuns has stored it. A missing result travels as NaN, which Median drops and Fixed and
 * Ratio print as "n/a". The clock and /proc helpers return -1 on failure instead, so test for it
 * before doing arithmetic.
 */
#include "report.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

namespace zarix::bench {

namespace {

const char* VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kMet:
      return "met";
    case Verdict::kMissed:
      return "**missed**";
    case Verdict::kOrientation:
      return "—";
  }
  return "";
}

// Makes text fit one table cell: a bare '|' would start a new column and a newline would end the
// row. Empty text becomes a dash.
std::string Cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out.empty() ? "—" : out;
}

// The factor from a run's own unit to nanoseconds: 2.5 in kMicrosecond becomes 2500.
double NsPerUnit(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return 1;
    case benchmark::kMicrosecond:
      return 1e3;
    case benchmark::kMillisecond:
      return 1e6;
    case benchmark::kSecond:
      return 1e9;
  }
  return 1;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::string Report::Markdown() const {
  std::ostringstream out;
  out << "## " << title_ << "\n\n";
  out << "| figure | value | reference | ratio | target | verdict | command "
         "|\n";
  out << "|---|---|---|---|---|---|---|\n";
  for (const Figure& f : figures_) {
    out << "| " << Cell(f.what) << " | " << Cell(f.value) << " | "
        << Cell(f.reference) << " | " << Cell(f.ratio) << " | "
        << Cell(f.target) << " | " << VerdictText(f.verdict) << " | `"
        << f.command << "` |\n";
  }
  // The blank line before each note ends the table; without it Markdown would take the note as
  // another row.
  for (const std::string& note : notes_) out << "\n" << note << "\n";
  out << "\n";
  return out.str();
}

bool Report::Emit(const std::string& path) const {
  const std::string text = Markdown();
  std::cout << "\n" << text << std::flush;
  if (!path.empty()) {
    std::ofstream(path, std::ios::app) << text;
  }
  // Runs after the output, so a report with a missed target is still printed and saved.
  // kOrientation does not count as a miss.
  for (const Figure& f : figures_) {
    if (f.verdict == Verdict::kMissed) return false;
  }
  return true;
}

void CaptureReporter::ReportRuns(const std::vector<Run>& runs) {
  // Runs add up over successive calls. Growing runs_ may move its elements, which invalidates
  // pointers that Find returned earlier.
  runs_.insert(runs_.end(), runs.begin(), runs.end());
  ConsoleReporter::ReportRuns(runs);
}

const CaptureReporter::Run* CaptureReporter::Find(
    const std::string& name, const std::string& aggregate) const {
  // Without repetitions there are no aggregates: the one run stands for
  // its median.
  if (!aggregate.empty() && FindExact(name, aggregate) == nullptr) {
    return FindExact(name, "");
  }
  return FindExact(name, aggregate);
}

const CaptureReporter::Run* CaptureReporter::FindExact(
    const std::string& name, const std::string& aggregate) const {
  for (const Run& r : runs_) {
    if (r.error_occurred) continue;
    // The name as registered, without the "/repeats:N" that repetitions
    // add.
    std::string run = r.run_name.function_name;
    if (!r.run_name.args.empty()) run += "/" + r.run_name.args;
    if (run != name) continue;
    // With repetitions one name covers several iteration runs and their aggregates, so the run
    // type decides. The first match in reporting order wins.
    if (aggregate.empty() ? r.run_type == Run::RT_Iteration
                          : (r.run_type == Run::RT_Aggregate &&
                             r.aggregate_name == aggregate)) {
      return &r;
    }
  }
  return nullptr;
}

double CaptureReporter::RealNs(const std::string& name,
                               const std::string& aggregate) const {
  const Run* r = Find(name, aggregate);
  return r ? r->GetAdjustedRealTime() * NsPerUnit(r->time_unit) : kNaN;
}

double CaptureReporter::CpuNs(const std::string& name,
                              const std::string& aggregate) const {
  const Run* r = Find(name, aggregate);
  return r ? r->GetAdjustedCPUTime() * NsPerUnit(r->time_unit) : kNaN;
}

double CaptureReporter::Counter(const std::string& name,
                                const std::string& counter,
                                const std::string& aggregate) const {
  const Run* r = Find(name, aggregate);
  if (r == nullptr) return kNaN;
  auto it = r->counters.find(counter);
  return it == r->counters.end() ? kNaN : it->second.value;
}

// Compacts argv in place: `out` is the next slot to fill and never gets ahead of i, so no unread
// argument is overwritten. argv[0] stays. When the flag is repeated, the last value wins.
std::string TakeFlag(int* argc, char** argv, const std::string& name,
                     const std::string& fallback) {
  const std::string flag = "--" + name;
  std::string value = fallback;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.compare(0, flag.size() + 1, flag + "=") == 0) {
      value = arg.substr(flag.size() + 1);
    } else if (arg == flag && i + 1 < *argc) {
      // Takes the following argument whatever it looks like. A bare flag in last position has no
      // value to take and stays in argv.
      value = argv[++i];
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
  return value;
}

bool TakeSwitch(int* argc, char** argv, const std::string& name) {
  const std::string flag = "--" + name;
  bool found = false;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (flag == argv[i]) {
      found = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
  return found;
}

// Sorts its own copy, so the caller's order is kept. NaN must go first, because it breaks the
// ordering std::sort requires. {4, NaN, 1, 3, 2} becomes 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5;
// with nothing left the result is NaN.
double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(),
                              [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Fixed(double value, int decimals) {
  if (std::isnan(value)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string Ratio(double value, double reference) {
  if (std::isnan(value) || std::isnan(reference) || reference == 0) {
    return "n/a";
  }
  return Fixed(value / reference, 2);
}

namespace {

std::int64_t ClockNs(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

std::int64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }
std::int64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

std::int64_t OtherProcessCpuNs(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  return ClockNs(clock);
}

long ProcField(pid_t pid, const std::string& file, const std::string& field) {
  const std::string path =
      "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" +
      file;
  std::ifstream in(path);
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      // strtol skips the padding and stops at the unit, so "   123 kB" gives 123.
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return -1;
}

// Unlike in ProcField, pid 0 is not turned into "self" here. A field that is not a number, such as
// the state letter in field 3, reads as 0.
long ProcStatField(pid_t pid, int index) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold spaces and parentheses; field 3 follows the
  // last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || index < 3) return -1;
  // Skips the parenthesis and the space after it. From "7 (a b) S 1" the stream holds "S 1", so
  // index 4 yields 1.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) {
    if (!(fields >> field)) return -1;
  }
  return std::strtol(field.c_str(), nullptr, 10);
}

long ProcStatCpuTicks(pid_t pid) {
  const long utime = ProcStatField(pid, 14), stime = ProcStatField(pid, 15);
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

}  // namespace zarix::bench
