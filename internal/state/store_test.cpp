/*
 * Tests the persistent state store, which holds records keyed by SHA-256 and text groups, saves
 * everything as a JSON file on each Put or SetGroup, and loads it back with Store::Open. The
 * fixture gives each test its own temporary folder. Two helper records, one full and one bare, fix
 * the exact saved text byte for byte. Further tests cover damaged and lenient input, the order Due
 * returns, failed saves that keep the change in memory, the temporary ".tmp" file and when Open
 * falls back to it, and concurrent writers.
 */
#include "internal/state/state.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/light.h"

namespace vestrano::state {
namespace {

namespace fs = std::filesystem;
using base::Time;

// Offset is in seconds east of UTC: 3600 is written as +01:00, and 0 is written as Z.
Time at(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns, int32_t offset) {
  return Time::FromCivil(base::Civil{y, mo, d, h, mi, s, ns}, offset);
}

using testsupport::ReadAll;

// Truncating makes each case replace the whole previous content. Binary mode keeps bytes such as
// the byte-order mark exactly as given.
void writeAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Times are checked both as instants and by offset, because the store keeps the offset a time was
// written with. Equal instants with different offsets would still fail here.
void expectSame(const Record& want, const Record& got) {
  EXPECT_EQ(want.SHA256, got.SHA256);
  EXPECT_EQ(want.File, got.File);
  EXPECT_EQ(want.Size, got.Size);
  EXPECT_EQ(want.State, got.State);
  EXPECT_EQ(want.StudyUID, got.StudyUID);
  EXPECT_EQ(want.SOPUID, got.SOPUID);
  EXPECT_EQ(want.SpoolFile, got.SpoolFile);
  EXPECT_EQ(want.Attempts, got.Attempts);
  EXPECT_EQ(want.LastError, got.LastError);
  EXPECT_TRUE(want.NextAttempt.Equal(got.NextAttempt)) << want.SHA256;
  EXPECT_EQ(want.NextAttempt.Offset(), got.NextAttempt.Offset()) << want.SHA256;
  EXPECT_TRUE(want.DetectedAt.Equal(got.DetectedAt)) << want.SHA256;
  EXPECT_EQ(want.DetectedAt.Offset(), got.DetectedAt.Offset()) << want.SHA256;
}

class StoreTest : public ::testing::Test {
 protected:
  // The store's temporary file is this name plus ".tmp", so file("estado.json.tmp") names the
  // default store's temporary file.
  std::string file(const std::string& name = "estado.json") const { return (dir_ / name).string(); }

  // On failure this records a nonfatal failure with the error text and returns null, so callers
  // must ASSERT_TRUE before using the result.
  std::unique_ptr<Store> open(const std::string& path) {
    auto store = Store::Open(path);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
    return store ? std::move(*store) : nullptr;
  }

  // tmp_ is declared before dir_ so it is constructed first; dir_ reads its path during member
  // initialisation.
  testsupport::TempDir tmp_{"state_test"};
  fs::path dir_{tmp_.path()};
};

// kShaA sorts before kShaF, and records are written in SHA-256 order. kShaA therefore comes first
// in the expected file even though it is put second.
const std::string kShaA(64, 'a');
const std::string kShaF = "f" + std::string(63, '0');

// Every optional member set, a backslash and a quote to escape, two offsets.
Record fullRecord() {
  Record r;
  r.SHA256 = kShaF;
  r.File = "sub\\toma \"1\".jpg";
  r.Size = 52345;
  r.State = "PENDIENTE";
  r.StudyUID = "2.25.11";
  r.SOPUID = "2.25.12";
  r.SpoolFile = "/datos/spool/f.dcm";
  r.Attempts = 2;
  r.LastError = "conexión rechazada\n\x01";
  // A 250 ms fraction is written with trailing zeros dropped, as ".25".
  r.NextAttempt = at(2026, 12, 17, 9, 5, 3, 250'000'000, 3600);
  r.DetectedAt = at(2026, 12, 17, 9, 0, 0, 0, 3600);
  return r;
}

// No optional member, never retried, a file name that is not valid UTF-8.
Record bareRecord() {
  Record r;
  r.SHA256 = kShaA;
  // Byte 0xFF is not valid UTF-8, so it is saved as U+FFFD (EF BF BD). Reading the file back gives
  // the replacement character, not the original byte.
  r.File = "img\xff.bmp";
  r.Size = 0;
  r.State = "ENVIADO";
  // With offset 0 the time ends in Z, and all nine fraction digits are needed for 123456789 ns.
  r.DetectedAt = at(2026, 12, 17, 8, 0, 0, 123'456'789, 0);
  return r;
}

TEST_F(StoreTest, WritesTheExactFileAndReadsItBack) {
  auto store = open(file());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Put(fullRecord()).ok());
  // Groups are written sorted by key, so "carpeta:..." precedes "tiempo:..." whatever the order of
  // the calls.
  ASSERT_TRUE(store->SetGroup("tiempo:actual", "tiempo:1700000000").ok());
  ASSERT_TRUE(store->SetGroup("carpeta:sub#n", "3").ok());
  ASSERT_TRUE(store->Put(bareRecord()).ok());

  // Indentation is one space per level, and there is no newline at the end. Optional members left
  // empty are omitted, but attempts and nextAttempt always appear; a zero time is written as
  // 0001-01-01T00:00:00Z.
  const std::string want =
      "{\n"
      " \"records\": [\n"
      "  {\n"
      "   \"sha256\": \"" + kShaA + "\",\n"
      "   \"file\": \"img\xEF\xBF\xBD.bmp\",\n"
      "   \"size\": 0,\n"
      "   \"state\": \"ENVIADO\",\n"
      "   \"attempts\": 0,\n"
      "   \"nextAttempt\": \"0001-01-01T00:00:00Z\",\n"
      "   \"detectedAt\": \"2026-12-17T08:00:00.123456789Z\"\n"
      "  },\n"
      "  {\n"
      "   \"sha256\": \"" + kShaF + "\",\n"
      "   \"file\": \"sub\\\\toma \\\"1\\\".jpg\",\n"
      "   \"size\": 52345,\n"
      "   \"state\": \"PENDIENTE\",\n"
      "   \"studyUid\": \"2.25.11\",\n"
      "   \"sopUid\": \"2.25.12\",\n"
      "   \"spoolFile\": \"/datos/spool/f.dcm\",\n"
      "   \"attempts\": 2,\n"
      "   \"lastError\": \"conexión rechazada\\n\\u0001\",\n"
      "   \"nextAttempt\": \"2026-12-17T09:05:03.25+01:00\",\n"
      "   \"detectedAt\": \"2026-12-17T09:00:00+01:00\"\n"
      "  }\n"
      " ],\n"
      " \"groups\": {\n"
      "  \"carpeta:sub#n\": \"3\",\n"
      "  \"tiempo:actual\": \"tiempo:1700000000\"\n"
      " }\n"
      "}";
  EXPECT_EQ(ReadAll(file()), want);
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(file("estado.json.tmp")));

  auto again = open(file());
  ASSERT_TRUE(again);
  auto full = again->Get(kShaF);
  ASSERT_TRUE(full);
  expectSame(fullRecord(), *full);
  auto bare = again->Get(kShaA);
  ASSERT_TRUE(bare);
  Record want_bare = bareRecord();
  want_bare.File = "img\xEF\xBF\xBD.bmp";
  expectSame(want_bare, *bare);
  // The zero-time text read back must give a time that is exactly zero.
  EXPECT_TRUE(bare->NextAttempt.IsZero());
  EXPECT_EQ(again->Group("carpeta:sub#n"), "3");
  EXPECT_EQ(again->Group("tiempo:actual"), "tiempo:1700000000");
  // A group never set, or a SHA-256 never put, yields an empty result rather than an empty value.
  EXPECT_FALSE(again->Group("tiempo:ultima"));
  EXPECT_FALSE(again->Get(std::string(64, 'b')));
}

TEST_F(StoreTest, EmptyListsAndTables) {
  auto groups_only = open(file());
  ASSERT_TRUE(groups_only->SetGroup("k", "v").ok());
  // With no records the list is written as null, not as [].
  EXPECT_EQ(ReadAll(file()), "{\n \"records\": null,\n \"groups\": {\n  \"k\": \"v\"\n }\n}");
  auto reopened = open(file());
  ASSERT_TRUE(reopened);
  // Unix time 4000000000 lies after every time used here, so any pending record would be due.
  EXPECT_TRUE(reopened->Due(Time::FromUnix(4'000'000'000)).empty());
  EXPECT_EQ(reopened->Group("k"), "v");

  auto records_only = open(file("otro.json"));
  Record r = bareRecord();
  r.File = "a.dcm";
  ASSERT_TRUE(records_only->Put(r).ok());
  std::string text = ReadAll(file("otro.json"));
  // An empty group table is written as {}.
  EXPECT_TRUE(text.ends_with("  }\n ],\n \"groups\": {}\n}")) << text;
}

TEST_F(StoreTest, MissingFileOrFolderOpensEmptyAndFirstChangeCreatesThem) {
  const std::string path = (dir_ / "datos" / "sub" / "estado.json").string();
  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Get(kShaA));
  // Opening a missing path creates nothing; only the first successful change creates the folders
  // and the file.
  EXPECT_FALSE(fs::exists(dir_ / "datos"));

  ASSERT_TRUE(store->Put(bareRecord()).ok());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Each damaged text must fail with "estado dañado en <path>: " followed by a non-empty detail. For
// example, attempts 2147483648 is 2^31, one more than an int32 holds, and a leading byte-order
// mark is rejected rather than skipped.
TEST_F(StoreTest, DamagedFilesFailToOpen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"blanks only", " \n\t"},
      {"cut short", "{\n \"records\": ["},
      {"text after the object", "{}\n{}"},
      {"not an object", "[]"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"records not a list", R"({"records": {}})"},
      {"record not an object", R"({"records": ["x"]})"},
      {"size as text", R"({"records": [{"size": "12"}]})"},
      {"size with a fraction", R"({"records": [{"size": 1.5}]})"},
      {"attempts beyond 32 bits", R"({"records": [{"attempts": 2147483648}]})"},
      {"time not RFC 3339", R"({"records": [{"detectedAt": "2026-12-17 09:00"}]})"},
      {"time as a number", R"({"records": [{"nextAttempt": 0}]})"},
      {"group value not text", R"({"groups": {"k": 1}})"},
  };
  for (const auto& [name, text] : cases) {
    writeAll(file(), text);
    auto store = Store::Open(file());
    ASSERT_FALSE(store.has_value()) << name;
    EXPECT_TRUE(store.error().text().starts_with("estado dañado en " + file() + ": "))
        << name << ": " << store.error().text();
    // The detail after the prefix must not be empty.
    EXPECT_GT(store.error().text().size(), ("estado dañado en " + file() + ": ").size()) << name;
  }
}

TEST_F(StoreTest, LenientDecoding) {
  struct Case {
    std::string name, text;
    // due counts records due at Unix 4000000000; file and group use sentinels to tell an absent
    // value from an empty one.
    size_t due;             // PENDIENTE records due at any time
    std::string file;       // File of the record kShaA, "" when absent
    std::string group;      // value of group "k", "-" when absent
  };
  const std::string a = kShaA;
  const std::vector<Case> cases = {
      {"empty object", "{}", 0, "", "-"},
      {"null document", "null", 0, "", "-"},
      {"null members", R"({"records": null, "groups": null})", 0, "", "-"},
      {"unknown members ignored",
       R"({"version": 3, "records": [{"sha256": ")" + a +
           R"(", "file": "x", "extra": [1, {"y": 2}], "state": "PENDIENTE"}], "groups": {"k": "v"}})",
       1, "x", "v"},
      {"later duplicate wins",
       R"({"records": [{"sha256": ")" + a + R"(", "file": "first"}, {"sha256": ")" + a +
           R"(", "file": "second"}]})",
       0, "second", "-"},
      {"null values are empty",
       R"({"records": [{"sha256": ")" + a +
           R"(", "file": null, "size": null, "nextAttempt": null, "state": "PENDIENTE"}], "groups": {"k": null}})",
       1, "", ""},
  };
  for (const auto& c : cases) {
    writeAll(file(), c.text);
    auto store = open(file());
    ASSERT_TRUE(store) << c.name;
    // A null nextAttempt decodes as zero, so a PENDIENTE record holding it is due.
    EXPECT_EQ(store->Due(Time::FromUnix(4'000'000'000)).size(), c.due) << c.name;
    auto rec = store->Get(a);
    EXPECT_EQ(rec ? rec->File : "", c.file) << c.name;
    auto group = store->Group("k");
    EXPECT_EQ(group.value_or("-"), c.group) << c.name;
  }
}

// Due keeps records whose State is exactly "PENDIENTE" and whose NextAttempt is not after now,
// ordered by the DetectedAt instant and then by File. Traced: 07 (09:30 UTC), then 02 and 01 (both
// 10:00 UTC, a.jpg before b.jpg), then 08 (11:00). 03 is one ns late, and 04, 05 and 06 have other
// states, "pendiente" included.
TEST_F(StoreTest, DueSelectsPendingRecordsInDeliveryOrder) {
  const Time now = at(2026, 5, 1, 12, 0, 0, 0, 0);
  auto rec = [](std::string sha, std::string file, std::string state, Time next, Time detected) {
    Record r;
    r.SHA256 = std::move(sha);
    r.File = std::move(file);
    r.State = std::move(state);
    r.NextAttempt = next;
    r.DetectedAt = detected;
    return r;
  };
  const Time early = at(2026, 5, 1, 10, 0, 0, 0, 0);
  const std::vector<Record> records = {
      rec("01", "b.jpg", "PENDIENTE", now, early),                        // due exactly now
      rec("02", "a.jpg", "PENDIENTE", Time(), early),                     // same instant: by File
      rec("03", "c.jpg", "PENDIENTE", now.Add(base::kNanosecond), early), // one ns late
      rec("04", "d.jpg", "ENVIADO", Time(), early),
      rec("05", "e.jpg", "FALLIDO", Time(), early),
      rec("06", "f.jpg", "pendiente", Time(), early),
      // 10:30 at +01:00 is 09:30 UTC: earlier than the others, whatever it shows.
      rec("07", "z.jpg", "PENDIENTE", Time(), at(2026, 5, 1, 10, 30, 0, 0, 3600)),
      rec("08", "0.jpg", "PENDIENTE", Time(), at(2026, 5, 1, 11, 0, 0, 0, 0)),
  };
  auto store = open(file());
  for (const auto& r : records) ASSERT_TRUE(store->Put(r).ok());
  std::vector<std::string> got;
  for (const auto& r : store->Due(now)) got.push_back(r.SHA256);
  EXPECT_EQ(got, (std::vector<std::string>{"07", "02", "01", "08"}));
}

// A failed save reports an "estado: " error but keeps the change in memory. The next successful
// save writes every pending change together.
TEST_F(StoreTest, FailedSaveKeepsTheChangeForTheNextSave) {
  const fs::path folder = dir_ / "datos";
  const std::string path = (folder / "estado.json").string();
  auto store = open(path);
  ASSERT_TRUE(store);
  // A regular file where the store's folder should be: creating it fails, even for root.
  writeAll(folder, "x");

  base::Error err = store->Put(fullRecord());
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(err.text().starts_with("estado: ")) << err.text();
  ASSERT_TRUE(store->Get(kShaF));
  EXPECT_TRUE(store->SetGroup("k", "v").failed());
  EXPECT_EQ(store->Group("k"), "v");

  // Once the blocking file is removed, saving "k2" also persists the record and "k" from the
  // failed calls.
  fs::remove(folder);
  ASSERT_TRUE(store->SetGroup("k2", "v2").ok());
  auto again = open(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Get(kShaF));
  expectSame(fullRecord(), *again->Get(kShaF));
  EXPECT_EQ(again->Group("k"), "v");
  EXPECT_EQ(again->Group("k2"), "v2");
}

// Year 10000 cannot be encoded, so the save fails before any file is touched. The error has no
// "estado" prefix, neither the file nor its temporary exists, and the record stays in memory.
TEST_F(StoreTest, TimeThatCannotBeWrittenFailsTheSaveUnchanged) {
  auto store = open(file());
  Record r = bareRecord();
  r.DetectedAt = at(10000, 1, 1, 0, 0, 0, 0, 0);
  base::Error err = store->Put(r);
  ASSERT_TRUE(err.failed());
  EXPECT_FALSE(err.text().starts_with("estado")) << err.text();
  EXPECT_TRUE(store->Get(kShaA));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file("estado.json.tmp")));
}

// Failing to read the file gives an "estado: " error without "dañado", which keeps I/O failures
// apart from damaged content.
TEST_F(StoreTest, UnreadableFileFailsToOpen) {
  fs::create_directory(file());  // a folder named like the file
  writeAll(dir_ / "plano", "x");  // a file where a folder of the path should be
  for (const std::string& path : {file(), (dir_ / "plano" / "estado.json").string()}) {
    auto store = Store::Open(path);
    ASSERT_FALSE(store.has_value()) << path;
    EXPECT_TRUE(store.error().text().starts_with("estado: ")) << store.error().text();
    EXPECT_EQ(store.error().text().find("dañado"), std::string::npos) << store.error().text();
  }
}

TEST_F(StoreTest, FolderInPlaceOfTheFile) {
  // An empty folder: the first rename fails, the folder is deleted and the
  // second rename puts the file in its place.
  auto store = open(file("b.json"));
  fs::create_directory(file("b.json"));
  ASSERT_TRUE(store->Put(bareRecord()).ok());
  EXPECT_TRUE(fs::is_regular_file(file("b.json")));

  // A folder with content cannot be deleted: the error names the deletion and
  // the temporary file keeps the state, which the next open falls back to
  // once the folder is gone.
  auto stuck = open(file("c.json"));
  fs::create_directories(dir_ / "c.json" / "dentro");
  base::Error err = stuck->Put(fullRecord());
  ASSERT_TRUE(err.failed());
  // The error names the failed removal of the folder.
  EXPECT_TRUE(err.text().starts_with("estado: remove ")) << err.text();
  // The temporary file holds the full new state while the folder blocks the rename.
  EXPECT_TRUE(fs::is_regular_file(file("c.json.tmp")));
  fs::remove_all(dir_ / "c.json");
  auto recovered = open(file("c.json"));
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(recovered->Get(kShaF));
  expectSame(fullRecord(), *recovered->Get(kShaF));
}

// Open falls back to the ".tmp" file only when the main file is missing. A temporary file that
// does not decode is ignored, so the open succeeds empty instead of failing.
TEST_F(StoreTest, TemporaryFileIsUsedOnlyWhenTheFileIsMissingAndItDecodes) {
  auto store = open(file("src.json"));
  ASSERT_TRUE(store->Put(fullRecord()).ok());
  const std::string whole = ReadAll(file("src.json"));

  writeAll(file("estado.json.tmp"), whole.substr(0, whole.size() / 2));
  auto cut = open(file());
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->Get(kShaF));

  writeAll(file("estado.json"), "{}");
  writeAll(file("estado.json.tmp"), whole);
  auto present = open(file());
  ASSERT_TRUE(present);
  // A present main file wins, even "{}" next to a complete temporary file.
  EXPECT_FALSE(present->Get(kShaF));

  fs::remove(file("estado.json"));
  auto fallback = open(file());
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->Get(kShaF));
}

// Four threads each make 25 Puts and 25 SetGroups, 200 saves in all. The reopened file must hold
// all 100 records and groups.
TEST_F(StoreTest, ConcurrentChangesAreAllSaved) {
  auto store = open(file());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Record r;
        r.SHA256 = std::to_string(t) + "-" + std::to_string(i);
        r.State = "PENDIENTE";
        EXPECT_TRUE(store->Put(r).ok());
        EXPECT_TRUE(store->SetGroup(r.SHA256, "g").ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto again = open(file());
  ASSERT_TRUE(again);
  // These records have a zero NextAttempt, so they are all due even at Unix time 0.
  EXPECT_EQ(again->Due(Time::FromUnix(0)).size(), 100u);
  // "3-24" is the last group of the last thread.
  EXPECT_EQ(again->Group("3-24"), "g");
}

}  // namespace
}  // namespace vestrano::state
