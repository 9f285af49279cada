// The state store at the sizes a busy station reaches in years (about 70,000
// captures a year), on files made by the test support in the agent's layout:
// - Open at 10,000, 100,000 and 300,000 records: its time against reading the
//   file and running nlohmann-json's SAX parser over it with a handler that
//   does nothing, and its peak resident memory (each Open in a child process
//   of its own) against the file's size;
// - Put at 10,000 and 100,000 records against a raw write and flush to disk
//   of the same bytes;
// - Due at 300,000 records of which 50 are due.
// Prints a table of the ratios at the end (the quickest of three runs each).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "internal/state/state.h"
#include "internal/sys/sys.h"
#include "tests/support/state_file.h"

long long OwnPeakRss();
long long PeakRssOfChild(const std::vector<std::string>& args);

namespace {

namespace fs = std::filesystem;
using vestrano::base::Time;
using vestrano::state::Record;
using vestrano::state::Store;

constexpr int kDue = 50;

const fs::path& benchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("state_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct Fixture {
  std::string text;  // the state file
  std::string path;  // where it lies
};

const Fixture& fixture(int64_t n) {
  static std::map<int64_t, Fixture> cache;
  auto [it, fresh] = cache.try_emplace(n);
  Fixture& f = it->second;
  if (fresh) {
    f.text = vestrano::testsupport::StateFile({static_cast<int>(n), kDue});
    f.path = (benchDir() / ("estado-" + std::to_string(n) + ".json")).string();
    if (!vestrano::sys::WriteFileSync(f.path, f.text, 0600).ok()) std::abort();
  }
  return f;
}

std::unique_ptr<Store> openCopy(benchmark::State& st, const Fixture& f, const char* name) {
  const std::string path = (benchDir() / name).string();
  fs::copy_file(f.path, path, fs::copy_options::overwrite_existing);
  auto store = Store::Open(path);
  if (!store) {
    st.SkipWithError(store.error().text().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// Nothing but the parse: every event accepted and dropped.
struct NullSax : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }
};

void BM_Open(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  for (auto _ : st) {
    auto store = Store::Open(f.path);
    if (!store) st.SkipWithError(store.error().text().c_str());
    benchmark::DoNotOptimize(store);
  }
  st.counters["file_MB"] = static_cast<double>(f.text.size()) / 1e6;
}

void BM_ReadAndSax(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  for (auto _ : st) {
    auto text = vestrano::sys::ReadFile(f.path);
    NullSax sax;
    if (!text || !nlohmann::json::sax_parse(*text, &sax)) st.SkipWithError("read or parse failed");
  }
}

void BM_Put(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  auto store = openCopy(st, f, "put.json");
  if (!store) return;
  auto r = store->Get(vestrano::testsupport::StateFileKey(static_cast<int>(st.range(0) / 2)));
  if (!r) {
    st.SkipWithError("no record to change");
    return;
  }
  for (auto _ : st) {
    ++r->Attempts;
    if (auto err = store->Put(*r); err.failed()) {
      st.SkipWithError(err.text().c_str());
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.text.size()));
}

void BM_SyncedWrite(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  const std::string path = (benchDir() / "synced.json").string();
  for (auto _ : st) {
    if (vestrano::sys::WriteFileSync(path, f.text, 0600).failed()) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.text.size()));
}

void BM_Due(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  auto store = openCopy(st, f, "due.json");
  if (!store) return;
  const Time now = Time::FromUnix(4'000'000'000);
  size_t due = 0;
  for (auto _ : st) {
    auto list = store->Due(now);
    due = list.size();
    benchmark::DoNotOptimize(list);
  }
  st.counters["due"] = static_cast<double>(due);
}

// Each run three times; the table takes the quickest, the machine being shared.
BENCHMARK(BM_Open)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_ReadAndSax)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_Put)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_SyncedWrite)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_Due)->Arg(300'000)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);

// The console report, keeping each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        std::string name = run.benchmark_name();
        name = name.substr(0, name.find("/min_time"));
        const double ms = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        auto [it, fresh] = ms_.try_emplace(name, ms);
        if (!fresh) it->second = std::min(it->second, ms);  // of the repetitions, the quickest
      }
    }
  }
  double get(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

void printTable(const RatioReporter& rep) {
  std::printf("\n%-8s %9s %10s %10s %9s %8s %11s %11s %9s\n", "records", "file MB", "Open ms", "SAX ms",
              "Open/SAX", "peak MB", "limit MB", "Put ms", "Put/sync");
  const long long base = PeakRssOfChild({"--open", ""});
  for (int n : {10'000, 100'000, 300'000}) {
    const Fixture& f = fixture(n);
    const std::string arg = std::to_string(n);
    const double open = rep.get("BM_Open/" + arg), sax = rep.get("BM_ReadAndSax/" + arg);
    const double put = rep.get("BM_Put/" + arg), synced = rep.get("BM_SyncedWrite/" + arg);
    const long long peak = PeakRssOfChild({"--open", f.path});
    const double file_mb = static_cast<double>(f.text.size()) / (1 << 20);
    std::printf("%-8d %9.1f %10.1f %10.1f %9.2f %8.1f %11.1f %11.1f %9.2f\n", n, file_mb, open, sax,
                sax > 0 ? open / sax : 0.0, static_cast<double>(peak) / (1 << 20), file_mb + 64, put,
                synced > 0 ? put / synced : 0.0);
  }
  std::printf("peak of the program without opening a store: %.1f MB; MB = 2^20 bytes\n",
              static_cast<double>(base) / (1 << 20));
  std::printf("Due at 300000 records, %d due: %.3f ms\n", kDue, rep.get("BM_Due/300000"));
}

}  // namespace

int main(int argc, char** argv) {
  // The child that PeakRssOfChild runs: opens one store (none for an empty
  // path) and prints its peak memory.
  if (argc == 3 && std::string(argv[1]) == "--open") {
    if (argv[2][0] != '\0') {
      auto store = Store::Open(argv[2]);
      if (!store) {
        std::fprintf(stderr, "%s\n", store.error().text().c_str());
        return 1;
      }
    }
    std::printf("%lld\n", OwnPeakRss());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printTable(reporter);
  fs::remove_all(benchDir());
  benchmark::Shutdown();
  return 0;
}
