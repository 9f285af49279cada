// The store's memory at a size a busy station reaches, and what happens when
// there is no more: every allocation of this test program goes through the
// counting operator new below, which can also be told to refuse.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "internal/state/state.h"
#include "tests/support/state_file.h"
#include "tests/support/support.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_limit{SIZE_MAX};  // of live bytes; more is refused

constexpr size_t kHeader = 16;  // keeps the default alignment

void* allocate(size_t n) {
  if (g_live.load() + n > g_limit.load()) return nullptr;
  void* block = std::malloc(n + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = n;
  const size_t live = g_live += n;
  for (size_t peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live -= *reinterpret_cast<size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace vestrano::state {
namespace {

namespace fs = std::filesystem;
using testsupport::StateFile;
using testsupport::StateFileKey;

// The most bytes held at once while fn runs, above what was held before it;
// fn runs refused any allocation beyond limit bytes more when limit is set.
template <typename F>
size_t PeakOf(F&& fn, size_t limit = SIZE_MAX) {
  const size_t before = g_live.load();
  g_peak = before;
  if (limit != SIZE_MAX) g_limit = before + limit;
  struct Lift {
    ~Lift() { g_limit = SIZE_MAX; }
  } lift;
  fn();
  return g_peak.load() - before;
}

class StoreMemoryTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"state_memory"};
};

TEST_F(StoreMemoryTest, OpenAndPutHoldLessThanTheFile) {
  const std::string text = StateFile({20'000, 10});
  const std::string path = dir_.Write("estado.json", text);

  std::unique_ptr<Store> store;
  const size_t open_peak = PeakOf([&] {
    auto opened = Store::Open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store = std::move(*opened);
  });
  EXPECT_LT(open_peak, text.size()) << "file of " << text.size() << " bytes";
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Due(base::Time::FromUnix(4'000'000'000)).size(), 10u);

  auto r = store->Get(StateFileKey(12'345));
  ASSERT_TRUE(r);
  ++r->Attempts;
  const size_t put_peak = PeakOf([&] { EXPECT_TRUE(store->Put(*r).ok()); });
  EXPECT_LT(put_peak, text.size() / 4);
  EXPECT_EQ(testsupport::ReadAll(path).size(), text.size());
}

TEST_F(StoreMemoryTest, RunningOutOfMemoryIsAnError) {
  const std::string path = dir_.Write("estado.json", StateFile({20'000}));
  // Too little to hold the records.
  base::Expected<std::unique_ptr<Store>> opened;
  PeakOf([&] { opened = Store::Open(path); }, 2 << 20);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "estado: memoria insuficiente al leer " + path);

  // Enough for the records but not for the writing of the file: the change
  // stays in memory and the next save writes it.
  opened = Store::Open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  Store& store = **opened;
  auto r = store.Get(StateFileKey(7));
  ASSERT_TRUE(r);
  r->State = "FALLIDO";
  base::Error err;
  PeakOf([&] { err = store.Put(*r); }, 64 << 10);
  EXPECT_EQ(err.text(), "estado: memoria insuficiente al guardar " + path);
  EXPECT_EQ(store.Get(StateFileKey(7))->State, "FALLIDO");
  ASSERT_TRUE(store.Save().ok());
  auto again = Store::Open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Get(StateFileKey(7))->State, "FALLIDO");
}

}  // namespace
}  // namespace vestrano::state
