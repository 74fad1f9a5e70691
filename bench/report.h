// What the benchmark programs share: figures written as Markdown tables for
// BENCHMARKS.md, a Google Benchmark reporter that keeps the results for them,
// and small measuring helpers (medians, CPU clocks, /proc fields).
//
// Every figure is a ratio against a reference measured in the same run: the
// machine is shared and its absolute timings wander.
#ifndef ZARIX_BENCH_REPORT_H_
#define ZARIX_BENCH_REPORT_H_

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarix::bench {

enum class Verdict { kMet, kMissed, kOrientation };

inline Verdict MetIf(bool met) {
  return met ? Verdict::kMet : Verdict::kMissed;
}

struct Figure {
  std::string what;       // what was measured
  std::string value;      // the value, with its unit
  std::string reference;  // the reference, with its unit and what it is
  std::string ratio;      // value / reference, formatted; "" when none
  std::string target;     // e.g. "ratio <= 1.15"; "" for orientation only
  Verdict verdict = Verdict::kOrientation;
  std::string command;  // what reproduces it
};

// One section of BENCHMARKS.md: a heading, a table of figures and notes.
class Report {
 public:
  explicit Report(std::string title) : title_(std::move(title)) {}
  void Add(Figure figure) { figures_.push_back(std::move(figure)); }
  void Note(std::string text) { notes_.push_back(std::move(text)); }
  std::string Markdown() const;
  // Appends the section to `path` (nothing when `path` is empty) and prints
  // it to standard output. Returns false when a target was missed.
  bool Emit(const std::string& path) const;

 private:
  std::string title_;
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
};

// Keeps every run Google Benchmark reports, and prints them as the console
// reporter does.
class CaptureReporter : public benchmark::ConsoleReporter {
 public:
  CaptureReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override;

  // The run named `name` ("BM_X/1") with aggregate `aggregate` ("median";
  // "" for a benchmark run without repetitions). Null when missing or
  // failed.
  const Run* Find(const std::string& name,
                  const std::string& aggregate = "median") const;
  // Real and CPU time per iteration in nanoseconds, and a counter; NaN
  // when missing.
  double RealNs(const std::string& name,
                const std::string& aggregate = "median") const;
  double CpuNs(const std::string& name,
               const std::string& aggregate = "median") const;
  double Counter(const std::string& name, const std::string& counter,
                 const std::string& aggregate = "median") const;

 private:
  const Run* FindExact(const std::string& name,
                       const std::string& aggregate) const;
  std::vector<Run> runs_;
};

// Removes "--NAME=VALUE" or "--NAME VALUE" from argv and returns VALUE, or
// `fallback` when absent.
std::string TakeFlag(int* argc, char** argv, const std::string& name,
                     const std::string& fallback = "");
// Removes "--NAME" from argv; true when it was there.
bool TakeSwitch(int* argc, char** argv, const std::string& name);

double Median(std::vector<double> values);
std::string Fixed(double value, int decimals);
// value / reference with two decimals ("1.07"); "n/a" when undefined.
std::string Ratio(double value, double reference);

// CPU time of the calling thread, of this process, and of another process
// (all threads, living and ended), in nanoseconds; -1 on failure.
std::int64_t ThreadCpuNs();
std::int64_t ProcessCpuNs();
std::int64_t OtherProcessCpuNs(pid_t pid);

// A "Name:   123 kB" (or plain number) field of /proc/PID/status or
// /proc/PID/smaps_rollup; -1 when absent. `pid` 0 is this process.
long ProcField(pid_t pid, const std::string& file, const std::string& field);
// Field `index` (1-based, as in proc(5)) of /proc/PID/stat, from field 3
// on; -1 when absent.
long ProcStatField(pid_t pid, int index);
// utime + stime of /proc/PID/stat, in clock ticks.
long ProcStatCpuTicks(pid_t pid);

}  // namespace zarix::bench

#endif  // ZARIX_BENCH_REPORT_H_
