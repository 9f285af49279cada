// Times one Put (sort, encode, write, flush to disk, rename) on a store of
// 1,000, 10,000 and 100,000 records against writing a file of the same size
// with a plain write and flush, then prints the ratios. Also shows where the
// time goes (encoding alone, with the streaming writer and with a JSON
// document, and a write flushed to disk) and what opening such a store costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "internal/state/snapshot.h"
#include "internal/state/state.h"
#include "internal/sys/sys.h"

namespace {

namespace fs = std::filesystem;
using vestrano::base::Time;
using vestrano::state::Record;

const fs::path& benchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("state_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string hex64(uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::mt19937_64 rng(seed);
  std::string s;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = rng();
    for (int j = 0; j < 16; ++j, v >>= 4) s += kHex[v & 0xf];
  }
  return s;
}

// A record as the pass leaves a delivered image.
Record sample(uint64_t i) {
  Record r;
  r.SHA256 = hex64(i);
  r.File = "estudio " + std::to_string(i / 50) + "\\IMG_" + std::to_string(i) + ".jpg";
  r.Size = 180'000 + static_cast<int64_t>(i % 5000);
  r.State = "ENVIADO";
  r.StudyUID = "2.25.1234567890123456789012345678901" + std::to_string(i / 50);
  r.SOPUID = "2.25.9876543210987654321098765432109" + std::to_string(i);
  r.SpoolFile = "C:\\Program Files\\TavroVestrano\\datos\\spool\\" + r.SHA256 + ".dcm";
  r.Attempts = 1;
  r.DetectedAt = Time::FromUnix(1'780'000'000 + static_cast<int64_t>(i) * 7, 123'456'789, -5 * 3600);
  return r;
}

struct Fixture {
  std::vector<Record> records;  // sorted by SHA256
  std::string text;             // the state file of these records
  std::string path;             // a state file holding them
};

const Fixture& fixture(int64_t n) {
  static std::map<int64_t, Fixture> cache;
  auto [it, fresh] = cache.try_emplace(n);
  Fixture& f = it->second;
  if (fresh) {
    for (int64_t i = 0; i < n; ++i) f.records.push_back(sample(static_cast<uint64_t>(i)));
    std::sort(f.records.begin(), f.records.end(),
              [](const Record& a, const Record& b) { return a.SHA256 < b.SHA256; });
    std::vector<const Record*> ptrs;
    for (const auto& r : f.records) ptrs.push_back(&r);
    std::pair<const std::string, std::string> g1{"tiempo:actual", "tiempo:1780000000"};
    f.text = *vestrano::state::encodeSnapshot(ptrs, {&g1});
    f.path = (benchDir() / ("estado-" + std::to_string(n) + ".json")).string();
    std::ofstream(f.path, std::ios::binary) << f.text;
  }
  return f;
}

void BM_Put(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  const std::string path = (benchDir() / "put.json").string();
  fs::copy_file(f.path, path, fs::copy_options::overwrite_existing);
  auto store = vestrano::state::Store::Open(path);
  if (!store) {
    st.SkipWithError(store.error().text().c_str());
    return;
  }
  Record r = f.records[f.records.size() / 2];
  for (auto _ : st) {
    ++r.Attempts;
    if (auto err = (*store)->Put(r); err.failed()) {
      st.SkipWithError(err.text().c_str());
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.text.size()));
  st.counters["file_MB"] = static_cast<double>(f.text.size()) / 1e6;
}

void BM_PlainWrite(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  const fs::path path = benchDir() / "plain.json";
  for (auto _ : st) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(f.text.data(), static_cast<std::streamsize>(f.text.size()));
    out.flush();
    if (!out) st.SkipWithError("write failed");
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

void BM_EncodeStreaming(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  std::vector<const Record*> ptrs;
  for (const auto& r : f.records) ptrs.push_back(&r);
  for (auto _ : st) {
    auto text = vestrano::state::encodeSnapshot(ptrs, {});
    benchmark::DoNotOptimize(text);
  }
}

// The same document built as an ordered JSON tree and dumped with one blank of
// indent (the empty-record case aside, the same bytes).
void BM_EncodeJsonTree(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  for (auto _ : st) {
    nlohmann::ordered_json doc;
    auto& list = doc["records"] = nlohmann::ordered_json::array();
    for (const auto& r : f.records) {
      nlohmann::ordered_json o;
      o["sha256"] = r.SHA256;
      o["file"] = r.File;
      o["size"] = r.Size;
      o["state"] = r.State;
      if (!r.StudyUID.empty()) o["studyUid"] = r.StudyUID;
      if (!r.SOPUID.empty()) o["sopUid"] = r.SOPUID;
      if (!r.SpoolFile.empty()) o["spoolFile"] = r.SpoolFile;
      o["attempts"] = r.Attempts;
      if (!r.LastError.empty()) o["lastError"] = r.LastError;
      o["nextAttempt"] = *r.NextAttempt.RFC3339Nano();
      o["detectedAt"] = *r.DetectedAt.RFC3339Nano();
      list.push_back(std::move(o));
    }
    doc["groups"] = nlohmann::ordered_json::object();
    std::string text = doc.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}

void BM_Open(benchmark::State& st) {
  const Fixture& f = fixture(st.range(0));
  for (auto _ : st) {
    auto store = vestrano::state::Store::Open(f.path);
    if (!store) st.SkipWithError(store.error().text().c_str());
    benchmark::DoNotOptimize(store);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_Put)->Apply(sizes);
BENCHMARK(BM_PlainWrite)->Apply(sizes);
BENCHMARK(BM_SyncedWrite)->Apply(sizes);
BENCHMARK(BM_EncodeStreaming)->Apply(sizes);
BENCHMARK(BM_EncodeJsonTree)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);

// The console report, keeping each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ms_[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e3 /
                                    benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }
  void PrintRatios() const {
    std::printf("\n%-9s %10s %12s %12s %10s %14s %14s\n", "records", "Put ms", "write ms",
                "synced ms", "Put/write", "tree/stream", "Put/synced");
    for (const char* n : {"1000", "10000", "100000"}) {
      auto get = [&](const char* name) {
        auto it = ms_.find(std::string(name) + "/" + n + "/min_time:0.500");
        return it == ms_.end() ? 0.0 : it->second;
      };
      const double put = get("BM_Put"), plain = get("BM_PlainWrite"), synced = get("BM_SyncedWrite");
      const double stream = get("BM_EncodeStreaming"), tree = get("BM_EncodeJsonTree");
      if (put == 0 || plain == 0) continue;
      std::printf("%-9s %10.3f %12.3f %12.3f %10.1f %14.1f %14.2f\n", n, put, plain, synced,
                  put / plain, stream > 0 ? tree / stream : 0.0, synced > 0 ? put / synced : 0.0);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  fs::remove_all(benchDir());
  benchmark::Shutdown();
  return 0;
}
