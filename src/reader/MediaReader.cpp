#include "reader/MediaReader.h"

#include "container/ContainerReader.h"
#include "core/Results.h"
#include "stream/StreamReader.h"

namespace jq {

CMediaReader::CMediaReader(CFileSystem& fileSystem)
    : streamReader_(new CStreamReader(fileSystem)),
      containerReader_(new CContainerReader(fileSystem)) {}

CMediaReader::CMediaReader(std::unique_ptr<CFormatReader> containerReader,
                           std::unique_ptr<CFormatReader> streamReader)
    : streamReader_(std::move(streamReader)), containerReader_(std::move(containerReader)) {}

CMediaReader::~CMediaReader() { containerReader_.reset(); }

int32_t CMediaReader::OpenFile(const char* const* paths, int32_t count, uint32_t* outSeconds) {
  CScopedLock hold(lock_);
  active_ = nullptr;
  // The container reader goes first: a container file is also a plausible
  // stream of frame records after its header.
  if (containerReader_->OpenList(paths, count, outSeconds) == kOk) {
    active_ = containerReader_.get();
    return kOk;
  }
  if (streamReader_->OpenList(paths, count, outSeconds) == kOk) {
    active_ = streamReader_.get();
    return kOk;
  }
  return kNothingOpen;
}

int32_t CMediaReader::CloseFile() {
  CScopedLock hold(lock_);
  // The reader stays active, and answers as a closed reader does.
  if (active_ != nullptr) active_->Close();
  return kOk;
}

int32_t CMediaReader::GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize) {
  CScopedLock hold(lock_);
  return active_ ? active_->GetFileInfo(outDurationMs, outFileSize) : kNothingOpen;
}

int32_t CMediaReader::GetFilePal(uint32_t* outFlag) {
  CScopedLock hold(lock_);
  return active_ ? active_->GetFilePal(outFlag) : kNothingOpen;
}

int32_t CMediaReader::GetPosition(uint32_t* outMs) {
  CScopedLock hold(lock_);
  return active_ ? active_->GetPosition(outMs) : kNothingOpen;
}

int32_t CMediaReader::SetPosition(float position) {
  CScopedLock hold(lock_);
  return active_ ? active_->SetPosition(position) : kNothingOpen;
}

int32_t CMediaReader::SeekToSecond(uint32_t seconds) {
  CScopedLock hold(lock_);
  return active_ ? active_->SeekToSecond(seconds) : kNothingOpen;
}

int32_t CMediaReader::SetLoop(uint32_t on) {
  CScopedLock hold(lock_);
  return active_ ? active_->SetLoop(on) : kNothingOpen;
}

int32_t CMediaReader::SetReadOrder(uint32_t order) {
  CScopedLock hold(lock_);
  return active_ ? active_->SetReadOrder(order) : kNothingOpen;
}

int32_t CMediaReader::SetReadKeyFrame(uint32_t on) {
  CScopedLock hold(lock_);
  return active_ ? active_->SetReadKeyFrame(on) : kNothingOpen;
}

int32_t CMediaReader::GetNextFrame(FrameInfo* out) {
  CScopedLock hold(lock_);
  return active_ ? active_->GetNextFrame(out) : kNothingOpen;
}

}  // namespace jq
