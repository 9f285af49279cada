// Internal to dcmfile: DCMTK's input stream over a file opened through sys.
//
// DCMTK reads a file through a DcmInputStream; for a value longer than the
// read length it asks the stream for a factory that makes, later, a new
// stream at that value's offset. Both the first stream and every later one
// open the file with sys::Reader (the long form of the path; on Windows
// sharing read, write and delete), so DCMTK never opens a file by itself.
// A failure to open or read the file is kept in the Source, where Load and
// the caller of a later read find it with the platform's wording.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcistrma.h"
#include "internal/base/error.h"
#include "internal/sys/sys.h"

namespace vestrano::dcmfile {

// One file as Load found it, shared by every stream made for it.
struct Source {
  std::string path;
  int64_t size = -1;     // the size when Load opened it; -1 until then
  base::Error failure;   // the first failure to open or read it
  void Fail(const base::Error& err) {
    if (failure.ok()) failure = err;
  }
};

// Reads the file from offset on, through a buffer, never past the size it
// had when the first stream opened it. A failure makes the status bad with
// the failure's text and is kept in the Source.
class SysProducer final : public DcmProducer {
 public:
  SysProducer(std::shared_ptr<Source> source, int64_t offset);

  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return !reader_ || pos_ >= size_; }
  offile_off_t avail() override { return reader_ && pos_ < size_ ? size_ - pos_ : 0; }
  offile_off_t read(void* buf, offile_off_t buflen) override;
  offile_off_t skip(offile_off_t skiplen) override;
  void putback(offile_off_t num) override;

 private:
  void Fail(const base::Error& err);
  // Reads n bytes at pos_ straight into dst; false on a failure.
  bool ReadAt(char* dst, size_t n);

  std::shared_ptr<Source> source_;
  std::optional<sys::Reader> reader_;
  OFCondition status_;
  int64_t size_ = 0;
  int64_t pos_ = 0;        // where the next byte handed to DCMTK lies
  int64_t file_pos_ = -1;  // where the reader stands; -1 unknown
  std::vector<char> buf_;
  int64_t buf_start_ = 0;  // file offset of buf_[0]
};

// The stream DCMTK reads; its factories open the file again at an offset.
class SysInputStream final : public DcmInputStream {
 public:
  SysInputStream(std::shared_ptr<Source> source, int64_t offset);
  DcmInputStreamFactory* newFactory() const override;

 private:
  SysProducer producer_;  // DcmInputStream only keeps its address
  std::shared_ptr<Source> source_;
  int64_t offset_;
};

class SysInputStreamFactory final : public DcmInputStreamFactory {
 public:
  SysInputStreamFactory(std::shared_ptr<Source> source, int64_t offset)
      : source_(std::move(source)), offset_(offset) {}
  DcmInputStream* create() const override { return new SysInputStream(source_, offset_); }
  DcmInputStreamFactory* clone() const override { return new SysInputStreamFactory(*this); }
  // A plain file, read from an offset, as DCMTK's own file factory.
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

 private:
  std::shared_ptr<Source> source_;
  int64_t offset_;
};

}  // namespace vestrano::dcmfile
