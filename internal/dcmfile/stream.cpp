// SysProducer, SysInputStream: DCMTK's reads of a file, through sys.
#include "internal/dcmfile/stream.h"

#include <algorithm>
#include <cstring>

#include "dcmtk/dcmdata/dcerror.h"

namespace vestrano::dcmfile {

namespace {

// DCMTK reads tags and lengths a few bytes at a time: they come from a
// buffer of this size; larger reads go straight to the caller's memory.
constexpr size_t kBufferBytes = size_t{64} << 10;

OFCondition Condition(const base::Error& err) {
  // The code DCMTK's own file stream gives a failure of the file.
  return makeOFCondition(OFM_dcmdata, 18, OF_error, err.text().c_str());
}

}  // namespace

SysProducer::SysProducer(std::shared_ptr<Source> source, int64_t offset)
    : source_(std::move(source)), status_(EC_Normal), pos_(offset) {
  auto r = sys::Reader::Open(source_->path);
  if (!r) {
    Fail(r.error());
    return;
  }
  auto size = r->Size();
  if (!size) {
    Fail(size.error());
    return;
  }
  if (source_->size < 0) {
    source_->size = *size;
  } else if (*size != source_->size) {
    // Another file, or this one rewritten, since it was loaded: the values
    // left in it are no longer the ones the data set was read with.
    Fail(base::Errorf("read %s: el archivo cambió de tamaño (%d bytes; tenía %d)", source_->path,
                      static_cast<long long>(*size), static_cast<long long>(source_->size)));
    return;
  }
  size_ = *size;
  reader_.emplace(std::move(*r));
}

void SysProducer::Fail(const base::Error& err) {
  source_->Fail(err);
  if (status_.good()) status_ = Condition(err);
}

bool SysProducer::ReadAt(char* dst, size_t n) {
  if (file_pos_ != pos_) {
    if (base::Error err = reader_->Seek(pos_); err.failed()) {
      file_pos_ = -1;
      Fail(err);
      return false;
    }
    file_pos_ = pos_;
  }
  size_t done = 0;
  while (done < n) {
    auto got = reader_->Read(dst + done, n - done);
    if (!got) {
      file_pos_ = -1;
      Fail(got.error());
      return false;
    }
    if (*got == 0) {
      file_pos_ = -1;
      Fail(base::Errorf("read %s: el archivo se acortó mientras se leía", source_->path));
      return false;
    }
    done += *got;
    file_pos_ += static_cast<int64_t>(*got);
  }
  return true;
}

offile_off_t SysProducer::read(void* buf, offile_off_t buflen) {
  if (status_.bad() || !reader_ || buf == nullptr || buflen <= 0) return 0;
  char* out = static_cast<char*>(buf);
  const int64_t want = std::min<int64_t>(buflen, size_ - pos_);
  int64_t done = 0;
  while (done < want) {
    const int64_t buf_end = buf_start_ + static_cast<int64_t>(buf_.size());
    if (pos_ >= buf_start_ && pos_ < buf_end) {
      const int64_t n = std::min(want - done, buf_end - pos_);
      std::memcpy(out + done, buf_.data() + (pos_ - buf_start_), static_cast<size_t>(n));
      done += n;
      pos_ += n;
      continue;
    }
    const int64_t left = want - done;
    if (left >= static_cast<int64_t>(kBufferBytes)) {
      if (!ReadAt(out + done, static_cast<size_t>(left))) break;
      done += left;
      pos_ += left;
      continue;
    }
    const size_t fill = static_cast<size_t>(std::min<int64_t>(kBufferBytes, size_ - pos_));
    buf_.resize(fill);
    buf_start_ = pos_;
    if (!ReadAt(buf_.data(), fill)) {
      buf_.clear();
      break;
    }
  }
  return done;
}

offile_off_t SysProducer::skip(offile_off_t skiplen) {
  if (status_.bad() || !reader_ || skiplen <= 0) return 0;
  const int64_t n = std::min<int64_t>(skiplen, size_ - pos_);
  pos_ += n;
  return n;
}

void SysProducer::putback(offile_off_t num) {
  if (status_.bad() || !reader_ || num <= 0) return;
  if (num > pos_) {
    status_ = EC_PutbackFailed;
    return;
  }
  pos_ -= num;
}

SysInputStream::SysInputStream(std::shared_ptr<Source> source, int64_t offset)
    : DcmInputStream(&producer_), producer_(source, offset), source_(std::move(source)), offset_(offset) {}

DcmInputStreamFactory* SysInputStream::newFactory() const {
  // Behind a filter (an inflated data set) offsets are no longer the file's.
  if (currentProducer() != &producer_) return nullptr;
  return new SysInputStreamFactory(source_, offset_ + tell());
}

}  // namespace vestrano::dcmfile
