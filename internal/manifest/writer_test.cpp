/*
 * Tests the daily CSV manifest writer through a fixture whose clock is a field that the tests move
 * by assignment. Rows carry a UTC timestamp, while the file name carries the local date of the
 * given time, so one local day spans two UTC dates. The tests cover when the header is written,
 * which fields get quoted, how invalid UTF-8 is replaced, how a file left without a final line
 * feed is continued, and which failures carry the "manifiesto: " prefix.
 */
#include "internal/manifest/manifest.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/light.h"

namespace vestrano::manifest {
namespace {

namespace fs = std::filesystem;
using base::Time;

// The first line of every new day's file; its ten columns are in the same order as the fields of
// each expected row below.
constexpr const char* kHeader =
    "ts,estacion,archivo,tamano,sha256,study_uid,sop_uid,estado,intentos,error\n";
// The UTC offset in seconds (-18000); the fixture's times carry it, so local dates lag UTC dates
// by five hours.
constexpr int32_t kMinus5 = -5 * 3600;

using testsupport::ReadAll;

class ManifestTest : public ::testing::Test {
 protected:
  // Each call builds a new Writer whose clock reads now_ through this, so a later assignment to
  // now_ also moves the time of a writer already made.
  std::unique_ptr<Writer> writer() {
    return NewWriter(dir_, [this] { return now_; });
  }

  testsupport::TempDir tmp_{"manifest_test"};
  fs::path root_{tmp_.path()};
  std::string dir_ = (root_ / "datos" / "manifiesto").string();
  // 20:00 on 1 May in a zone five hours behind UTC.
  Time now_ = Time::FromCivil(base::Civil{2026, 5, 1, 20, 0, 0, 750'000'000}, kMinus5);
};

// A complete entry that the tests copy and change in one field, so any difference in an expected
// row comes from that field alone.
Entry converted() {
  Entry e;
  e.Source = "ECO-1";
  e.File = "sub/toma 1.jpg";
  e.Size = 52345;
  e.SHA256 = std::string(64, 'a');
  e.StudyUID = "2.25.1";
  e.SOPUID = "2.25.2";
  e.State = "CONVERTIDO";
  return e;
}

TEST_F(ManifestTest, FirstAppendOfTheDayWritesHeaderThenRows) {
  auto w = writer();
  ASSERT_TRUE(w->Append(converted()).ok());
  Entry retry = converted();
  retry.File = " espacio.jpg";
  retry.Size = -1;
  retry.StudyUID = "";
  retry.State = "REINTENTO";
  retry.Attempts = 3;
  retry.Error = "conexión TLS con pacs:104: \"rechazada\", otra vez";
  now_ = now_.Add(base::kSecond * 3599);  // 20:59:59 local, still 1 May
  // This is still the same local day, so the row goes to the same file and no second header
  // appears.
  ASSERT_TRUE(w->Append(retry).ok());

  // The name takes the local date even though the UTC stamps of both rows fall on the next day.
  const std::string path = dir_ + "/manifiesto-2026-05-01.csv";
  EXPECT_EQ(w->Path(now_), path);
  // 20:00:00.750 local at -5h is written as 01:00:00Z, so the fraction is dropped, not rounded.
  // The retry row keeps a negative size as written and shows an empty study UID as an empty field.
  // Its leading space forces quotes, and the quotes inside its error are doubled.
  EXPECT_EQ(ReadAll(path),
            std::string(kHeader) +
                "2026-05-02T01:00:00Z,ECO-1,sub/toma 1.jpg,52345," + std::string(64, 'a') +
                ",2.25.1,2.25.2,CONVERTIDO,0,\n"
                "2026-05-02T01:59:59Z,ECO-1,\" espacio.jpg\",-1," + std::string(64, 'a') +
                ",,2.25.2,REINTENTO,3,\"conexión TLS con pacs:104: \"\"rechazada\"\", otra vez\"\n");

  // The next local day starts a new file with its own header.
  now_ = now_.Add(base::kHour * 3 + base::kSecond);  // 00:00:00 on 2 May local
  // 20:00 + 3599 s + 3 h + 1 s is midnight local, which is 05:00Z, so this row opens the next
  // local day's file.
  ASSERT_TRUE(w->Append(converted()).ok());
  EXPECT_EQ(ReadAll(dir_ + "/manifiesto-2026-05-02.csv"),
            std::string(kHeader) + "2026-05-02T05:00:00Z,ECO-1,sub/toma 1.jpg,52345," +
                std::string(64, 'a') + ",2.25.1,2.25.2,CONVERTIDO,0,\n");
}

TEST_F(ManifestTest, PathFollowsTheTimesOwnDate) {
  auto w = writer();
  EXPECT_EQ(w->Path(now_), dir_ + "/manifiesto-2026-05-01.csv");
  // UTC() keeps the instant but carries the next day's date, which shows that the name follows the
  // zone the time itself holds.
  EXPECT_EQ(w->Path(now_.UTC()), dir_ + "/manifiesto-2026-05-02.csv");
  // Path only computes a name; nothing is created on disk until Append.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ManifestTest, QuotesOnlyWhatASpreadsheetWouldMisread) {
  // Each pair is a field and its written form. A comma, a quote, CR or LF forces quotes, as does a
  // leading space, a leading tab, either of the two non-ASCII spaces named in the cases, or a
  // field that is exactly backslash-dot. An empty field, a trailing space, non-ASCII letters and
  // backslash-dot inside a longer field stay bare.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"sin problema", "sin problema"},
      {"ñandú.jpg", "ñandú.jpg"},
      {"al final ", "al final "},
      {"a,b", "\"a,b\""},
      {"dijo \"no\"", "\"dijo \"\"no\"\"\""},
      {"\"", "\"\"\"\""},
      {"línea\nsegunda", "\"línea\nsegunda\""},
      {"retorno\r", "\"retorno\r\""},
      {" inicio", "\" inicio\""},
      {"\tinicio", "\"\tinicio\""},
      {"\xC2\xA0no-break", "\"\xC2\xA0no-break\""},
      {"\xE3\x80\x80ideográfico", "\"\xE3\x80\x80ideográfico\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
  };
  auto w = writer();
  for (const auto& [field, written] : cases) {
    Entry e = converted();
    e.Error = field;
    ASSERT_TRUE(w->Append(e).ok());
    const std::string text = ReadAll(w->Path(now_));
    // Every iteration appends to the same file, so only its last row is checked; Error is that
    // row's final column.
    EXPECT_TRUE(text.ends_with(",CONVERTIDO,0," + written + "\n")) << "field: " << field;
  }
}

TEST_F(ManifestTest, HeaderOnlyForAFileFoundMissing) {
  auto w = writer();
  // The file created here exists but is empty, and the writer adds no header to an existing file.
  fs::create_directories(dir_);
  const std::string path = w->Path(now_);
  { std::ofstream touch(path); }
  ASSERT_TRUE(w->Append(converted()).ok());
  std::string text = ReadAll(path);
  EXPECT_FALSE(text.starts_with("ts,")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  fs::remove(path);  // deleted during the day
  ASSERT_TRUE(w->Append(converted()).ok());
  text = ReadAll(path);
  // The removal is noticed at the next append, which starts with a new header: one header line
  // plus one row.
  EXPECT_TRUE(text.starts_with(kHeader)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(ManifestTest, FieldsAreWrittenAsValidUTF8) {
  // Invalid bytes are replaced before quoting is decided. A replaced leading byte no longer counts
  // as white space, while a comma elsewhere still forces quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ca\xffp.jpg", "ca\xef\xbf\xbdp.jpg"},                 // a name in another encoding
      {"toma \xe9,1.jpg", "\"toma \xef\xbf\xbd,1.jpg\""},     // replaced, then quoted
      {"\xa0inicio", "\xef\xbf\xbdinicio"},                    // not white space once replaced
      {"ñandú\n.jpg", "\"ñandú\n.jpg\""},
  };
  auto w = writer();
  for (const auto& [name, written] : cases) {
    Entry e = converted();
    e.File = name;
    e.Error = "igual a " + name;
    ASSERT_TRUE(w->Append(e).ok());
    const std::string text = ReadAll(w->Path(now_));
    EXPECT_NE(text.find(",ECO-1," + written + ",52345,"), std::string::npos) << name;
    // Error is "igual a " followed by the name, so when the name needs quotes the opening quote
    // moves to the front of the whole field.
    EXPECT_TRUE(text.ends_with(",CONVERTIDO,0," +
                               (written.starts_with("\"") ? "\"igual a " + written.substr(1)
                                                          : "igual a " + written) +
                               "\n"))
        << name;
  }
}

// A row cut short by a full disk (in an earlier run) keeps its own line: the
// next append starts on a new one.
TEST_F(ManifestTest, FileFoundCutShortGetsALineFeedFirst) {
  // The row that converted() produces at now_.
  const std::string row = "2026-05-02T01:00:00Z,ECO-1,sub/toma 1.jpg,52345," + std::string(64, 'a') +
                          ",2.25.1,2.25.2,CONVERTIDO,0,\n";
  // Each case pairs the content found on disk with what must come before the new rows. An empty
  // file gets neither a header nor a line feed, and a header or a lone line feed is continued as
  // it is. A last line without its line feed gets one first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", row},
      {kHeader, kHeader + row},
      {std::string(kHeader) + "2026-05-02T00:59:00Z,ECO-1,otra", std::string(kHeader) + "2026-05-02T00:59:00Z,ECO-1,otra\n" + row},
      {"\n", "\n" + row},
  };
  for (const auto& [before, after] : cases) {
    auto w = writer();
    fs::create_directories(dir_);
    std::ofstream(w->Path(now_), std::ios::binary | std::ios::trunc) << before;
    ASSERT_TRUE(w->Append(converted()).ok());
    // The second append finds the file ending in a line feed and adds none, so its row follows
    // directly.
    ASSERT_TRUE(w->Append(converted()).ok());
    EXPECT_EQ(ReadAll(w->Path(now_)), after + row) << before;
  }
}

TEST_F(ManifestTest, Failures) {
  // The folder cannot be created: a file stands where it should be.
  {
    // A regular file named datos blocks the creation of the directory below it.
    std::ofstream(root_ / "datos") << "x";
    base::Error err = writer()->Append(converted());
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(err.text().starts_with("manifiesto: ")) << err.text();
    fs::remove(root_ / "datos");
  }
  // The day's file cannot be opened: a folder stands in its place.
  {
    auto w = writer();
    // create_directories on the day's path makes a directory with the file's name, so opening it
    // for appending fails.
    fs::create_directories(w->Path(now_));
    base::Error err = w->Append(converted());
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(err.text().starts_with("manifiesto: ")) << err.text();
    fs::remove(w->Path(now_));
  }
  // Writing fails: the platform's error comes back without context.
  if (fs::exists("/dev/full")) {
    auto w = writer();
    fs::create_directories(dir_);
    // Every write to /dev/full fails for lack of space, and the symlink makes Append write there.
    fs::create_symlink("/dev/full", w->Path(now_));
    base::Error err = w->Append(converted());
    ASSERT_TRUE(err.failed());
    EXPECT_FALSE(err.text().starts_with("manifiesto")) << err.text();
    // Even without the prefix, the error names the path of the file.
    EXPECT_NE(err.text().find(w->Path(now_)), std::string::npos) << err.text();
  }
}

}  // namespace
}  // namespace vestrano::manifest
