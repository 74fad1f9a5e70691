// INI loading: pellisk beside inih (Debian's libinih) with a handler that
// keeps every section and key in ordered maps, on generated files of 1 MB
// and 50 MB (many sections, quoted values, comments, CRLF line ends); the
// peak memory of each load, measured in a fresh process of its own; and
// GetNames with a pattern over 100,000 sections beside the bare filter,
// taking turns.
//
// Usage: zarix_ini_bench [--sizes-mb 1,50] [--reps 5] [--peak-runs 3]
//                        [--dir DIR] [--markdown FILE] [benchmark flags]
// The files are generated into DIR (a new temporary folder by default, removed
// at the end). Exit status 1 when a target is missed.
#include <ini.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pellisk/pellisk.h"
#include "report.h"

namespace zarix::bench {
namespace {

namespace fs = std::filesystem;

using InihDoc = std::map<std::string, std::map<std::string, std::string>>;

// Keeps every key of every section; the first occurrence of a key wins, as
// in pellisk.
int StoreEntry(void* user, const char* section, const char* name,
               const char* value) {
  auto* doc = static_cast<InihDoc*>(user);
  (*doc)[section].try_emplace(name, value);
  return 1;
}

// A small deterministic generator, so every run parses the same bytes.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }

 private:
  std::uint64_t state_;
};

const char* const kWords[] = {
    "alpha",  "bravo",   "charlie", "delta",  "echo",   "foxtrot", "golf",
    "hotel",  "india",   "juliett", "kilo",   "lima",   "mike",    "november",
    "oscar",  "papa",    "quebec",  "romeo",  "sierra", "tango",   "uniform",
    "victor", "whiskey", "xray",    "yankee", "zulu"};
constexpr std::uint32_t kWordCount = sizeof kWords / sizeof kWords[0];

std::string Words(Random& rng, int count, char separator) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += kWords[rng.Below(kWordCount)];
  }
  return out;
}

// An INI text of about `bytes` bytes: sections of 4 to 14 keys, each under a
// comment, values plain, in double quotes (with spaces inside) or in single
// quotes, comment lines among the keys, every line ending in CR LF. No line
// is indented: inih would read an indented line as the continuation of the
// previous value. Every line stays under inih's 200-byte line limit.
std::string GenerateIni(std::size_t bytes, std::uint64_t seed) {
  Random rng(seed);
  std::string out;
  out.reserve(bytes + 4096);
  out += "; generated for the INI loading benchmark\r\n";
  out += "title = \"INI loading benchmark\"\r\n\r\n";
  for (std::size_t section = 0; out.size() < bytes; ++section) {
    out += rng.Below(2) ? "; " : "# ";
    out += "settings of " + Words(rng, 1 + rng.Below(5), ' ') + "\r\n";
    out += "[" + Words(rng, 1, '-') + "-" + std::to_string(section) + "]\r\n";
    const int keys = 4 + static_cast<int>(rng.Below(11));
    for (int k = 0; k < keys; ++k) {
      if (rng.Below(5) == 0) {
        out += "; " + Words(rng, 2 + rng.Below(6), ' ') + "\r\n";
      }
      out += Words(rng, 1 + rng.Below(2), '_') + "_" + std::to_string(k);
      out += " = ";
      switch (rng.Below(10)) {
        case 0:
        case 1:
        case 2:
          out += "\"" + Words(rng, 1 + rng.Below(5), ' ') + "\"";
          break;
        case 3:
          out += "'/" + Words(rng, 1 + rng.Below(4), '/') + "'";
          break;
        case 4:
          out += std::to_string(rng.Next());
          break;
        default:
          out += Words(rng, 1 + rng.Below(3), '.');
          break;
      }
      out += "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

// Many sections, half of them records: "[domain<hostN>]" with two keys, the
// rest other names.
std::string GenerateSections(int sections) {
  std::string out = "[common]\r\nid = 1\r\ntoken = t\r\n";
  for (int i = 0; i < sections; ++i) {
    if (i % 2 == 0) {
      out += "[domain<host" + std::to_string(i) +
             ">]\r\ndomain = example.com\r\n"
             "prefix = h" +
             std::to_string(i) + "\r\n";
    } else {
      out += "[other-" + std::to_string(i) + "]\r\nkey = value\r\n";
    }
  }
  return out;
}

constexpr char kRecordPattern[] = "^domain<.+>$";

struct Input {
  std::string label;  // "1MB"
  std::string path;
  std::size_t bytes = 0;
};

void BM_PelliskLoad(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    auto doc = std::make_unique<pellisk::Pellisk>();
    if (doc->LoadFile(input.path).has_value()) {
      state.SkipWithError("LoadFile failed");
      break;
    }
    benchmark::DoNotOptimize(doc.get());
    // Freeing is not loading: left out, for both parsers.
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.bytes));
}

void BM_InihLoad(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    auto doc = std::make_unique<InihDoc>();
    if (ini_parse(input.path.c_str(), &StoreEntry, doc.get()) != 0) {
      state.SkipWithError("ini_parse failed");
      break;
    }
    benchmark::DoNotOptimize(doc.get());
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.bytes));
}

// GetNames beside the least any GetNames must do (compile the pattern, run
// it over every name, copy the matches out), taking turns within every
// iteration so that the machine's changing load falls on both alike. The
// counters are the calling thread's CPU per call.
void BM_GetNames(benchmark::State& state, const pellisk::Pellisk* doc,
                 const std::vector<std::string>* names) {
  std::int64_t pellisk_ns = 0, filter_ns = 0;
  std::size_t matched = 0, filtered = 0;
  for (auto _ : state) {
    std::int64_t t0 = ThreadCpuNs();
    {
      std::vector<std::string> out = doc->GetNames(kRecordPattern);
      matched = out.size();
      benchmark::DoNotOptimize(out.data());
    }
    std::int64_t t1 = ThreadCpuNs();
    {
      RE2::Options options;
      options.set_log_errors(false);
      const RE2 re(kRecordPattern, options);
      std::vector<std::string> out;
      for (const std::string& s : *names) {
        if (RE2::PartialMatch(s, re)) out.push_back(s);
      }
      filtered = out.size();
      benchmark::DoNotOptimize(out.data());
    }
    std::int64_t t2 = ThreadCpuNs();
    pellisk_ns += t1 - t0;
    filter_ns += t2 - t1;
  }
  if (matched != filtered)
    state.SkipWithError("GetNames and the filter disagree");
  const double it = static_cast<double>(state.iterations());
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["getnames_ms"] = static_cast<double>(pellisk_ns) / it / 1e6;
  state.counters["filter_ms"] = static_cast<double>(filter_ns) / it / 1e6;
}

// In a child process started for it: loads `path` with `parser` and prints
// "RSS-before-kB peak-kB entries".
int PeakChild(const std::string& parser, const std::string& path) {
  const long before = ProcField(0, "status", "VmRSS");
  std::size_t entries = 0;
  if (parser == "pellisk") {
    pellisk::Pellisk doc;
    if (doc.LoadFile(path).has_value()) return 1;
    // The peak is read before counting: the count's copies are not loading.
    const long peak = ProcField(0, "status", "VmHWM");
    for (const std::string& name : doc.GetNames()) {
      entries += doc.GetNameKeys(name).size();
    }
    std::printf("%ld %ld %zu\n", before, peak, entries);
  } else {
    InihDoc doc;
    if (ini_parse(path.c_str(), &StoreEntry, &doc) != 0) return 1;
    const long peak = ProcField(0, "status", "VmHWM");
    for (const auto& section : doc) entries += section.second.size();
    std::printf("%ld %ld %zu\n", before, peak, entries);
  }
  return 0;
}

struct Peak {
  double before_kb = 0, peak_kb = 0;
  std::size_t entries = 0;
  bool ok = false;
};

// Runs this program again as a fresh process that loads one file, so that
// nothing of this process's own memory counts.
Peak MeasurePeak(const std::string& parser, const std::string& path) {
  Peak peak;
  int fds[2];
  if (pipe(fds) != 0) return peak;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    const std::string mode = "--peak-child=" + parser;
    const std::string file = "--file=" + path;
    execl("/proc/self/exe", "zarix_ini_bench", mode.c_str(), file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long before = 0, hwm = 0;
  std::size_t entries = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(out.c_str(), "%ld %ld %zu", &before, &hwm, &entries) == 3) {
    peak.before_kb = static_cast<double>(before);
    peak.peak_kb = static_cast<double>(hwm);
    peak.entries = entries;
    peak.ok = true;
  }
  return peak;
}

int Main(int argc, char** argv) {
  const std::string peak_child = TakeFlag(&argc, argv, "peak-child");
  if (!peak_child.empty()) {
    return PeakChild(peak_child, TakeFlag(&argc, argv, "file"));
  }
  const std::string markdown = TakeFlag(&argc, argv, "markdown");
  const std::string sizes_text = TakeFlag(&argc, argv, "sizes-mb", "1,50");
  const int reps = std::atoi(TakeFlag(&argc, argv, "reps", "5").c_str());
  const int peak_runs =
      std::atoi(TakeFlag(&argc, argv, "peak-runs", "3").c_str());
  std::string dir = TakeFlag(&argc, argv, "dir");
  const int sections =
      std::atoi(TakeFlag(&argc, argv, "sections", "100000").c_str());
  bool remove_dir = false;
  if (dir.empty()) {
    char tmpl[] = "/tmp/zarix-ini-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    dir = tmpl;
    remove_dir = true;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  std::vector<Input> inputs;
  for (std::size_t start = 0; start <= sizes_text.size();) {
    std::size_t comma = sizes_text.find(',', start);
    if (comma == std::string::npos) comma = sizes_text.size();
    const int mb = std::atoi(sizes_text.substr(start, comma - start).c_str());
    start = comma + 1;
    if (mb <= 0) continue;
    Input input;
    input.label = std::to_string(mb) + "MB";
    input.path = dir + "/generated-" + input.label + ".ini";
    const std::string text =
        GenerateIni(static_cast<std::size_t>(mb) << 20, 20261215 + mb);
    std::ofstream(input.path, std::ios::binary) << text;
    input.bytes = text.size();
    inputs.push_back(input);
  }

  for (const Input& input : inputs) {
    benchmark::RegisterBenchmark(("BM_PelliskLoad/" + input.label).c_str(),
                                 BM_PelliskLoad, input)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(reps);
    benchmark::RegisterBenchmark(("BM_InihLoad/" + input.label).c_str(),
                                 BM_InihLoad, input)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(reps);
  }
  pellisk::Pellisk many;
  many.SetData(GenerateSections(sections));
  const std::vector<std::string> all_names = many.GetNames();
  benchmark::RegisterBenchmark("BM_GetNames", BM_GetNames, &many, &all_names)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps);

  CaptureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::string command = "scripts/bench.sh ini";
  Report report("INI loading (pellisk beside inih)");
  for (const Input& input : inputs) {
    const double pellisk_ns = reporter.RealNs("BM_PelliskLoad/" + input.label);
    const double inih_ns = reporter.RealNs("BM_InihLoad/" + input.label);
    const double mb = static_cast<double>(input.bytes) / (1 << 20);
    Figure f;
    f.what = "load throughput, " + input.label + " file (median of " +
             std::to_string(reps) + ")";
    f.value = "pellisk " + Fixed(mb / (pellisk_ns / 1e9), 1) + " MB/s (" +
              Fixed(pellisk_ns / 1e6, 1) + " ms)";
    f.reference = "inih + ordered maps " + Fixed(mb / (inih_ns / 1e9), 1) +
                  " MB/s (" + Fixed(inih_ns / 1e6, 1) + " ms)";
    f.ratio = Ratio(inih_ns, pellisk_ns);
    f.target = "throughput ratio >= 1.0";
    f.verdict = MetIf(pellisk_ns <= inih_ns);
    f.command = command;
    report.Add(f);
  }

  for (const Input& input : inputs) {
    std::vector<double> pellisk_peak, inih_peak, pellisk_load, inih_load;
    std::size_t pellisk_entries = 0, inih_entries = 0;
    bool ok = true;
    for (int run = 0; run < peak_runs; ++run) {
      const Peak p = MeasurePeak("pellisk", input.path);
      const Peak i = MeasurePeak("inih", input.path);
      ok = ok && p.ok && i.ok;
      pellisk_peak.push_back(p.peak_kb);
      inih_peak.push_back(i.peak_kb);
      pellisk_load.push_back(p.peak_kb - p.before_kb);
      inih_load.push_back(i.peak_kb - i.before_kb);
      pellisk_entries = p.entries;
      inih_entries = i.entries;
    }
    const double p = Median(pellisk_peak), i = Median(inih_peak);
    Figure f;
    f.what = "peak resident memory (VmHWM of a fresh process), " + input.label +
             " file, median of " + std::to_string(peak_runs);
    f.value = "pellisk " + Fixed(p / 1024, 1) + " MB (load adds " +
              Fixed(Median(pellisk_load) / 1024, 1) + " MB)";
    f.reference = "inih + ordered maps " + Fixed(i / 1024, 1) +
                  " MB (load adds " + Fixed(Median(inih_load) / 1024, 1) +
                  " MB)";
    f.ratio = Ratio(p, i);
    f.target = "ratio <= 1.0";
    f.verdict = MetIf(ok && p <= i);
    f.command = command;
    report.Add(f);
    report.Note("The " + input.label + " file: " + std::to_string(input.bytes) +
                " bytes; entries kept: pellisk " +
                std::to_string(pellisk_entries) + ", inih " +
                std::to_string(inih_entries) + ".");
  }

  {
    const double names_ns =
        reporter.Counter("BM_GetNames", "getnames_ms") * 1e6;
    const double floor_ns = reporter.Counter("BM_GetNames", "filter_ms") * 1e6;
    Figure f;
    f.what = "GetNames(\"" + std::string(kRecordPattern) + "\") over " +
             std::to_string(sections) + " sections (" +
             Fixed(reporter.Counter("BM_GetNames", "matched"), 0) +
             " match), median of " + std::to_string(reps);
    f.value = Fixed(names_ns / 1e6, 2) + " ms of CPU";
    f.reference =
        "the bare filter (RE2 over a vector of the names, copies "
        "of the matches), in turn with it, " +
        Fixed(floor_ns / 1e6, 2) + " ms";
    f.ratio = Ratio(names_ns, floor_ns);
    // No target: the filter's own cost is the floor any GetNames stands on.
    f.verdict = Verdict::kOrientation;
    f.command = command;
    report.Add(f);
  }
  report.Note(
      "Loading is timed from nothing to everything stored (the file's read "
      "included, from the page cache); freeing what was stored is left out "
      "for both parsers. inih (Debian's libinih, `ini_parse`) calls a handler "
      "that keeps every key in `std::map<std::string, std::map<std::string, "
      "std::string>>`, first occurrence winning as in pellisk. The peak is "
      "the VmHWM of a process started for one load (the same program, so the "
      "same start-up memory for both).");

  if (remove_dir) fs::remove_all(dir);
  return report.Emit(markdown) ? 0 : 1;
}

}  // namespace
}  // namespace zarix::bench

int main(int argc, char** argv) { return zarix::bench::Main(argc, argv); }
