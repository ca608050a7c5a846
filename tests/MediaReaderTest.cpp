/*
 * Tests how CMediaReader chooses between two format readers and routes later calls to the chosen
 * one. The fixture gives it two fakes that answer with different codes, -20 for the container
 * reader and -30 for the stream reader, so a result tells which one was called. Each test sets the
 * accept flags before Open(), and -2 is the answer when no reader is active.
 */
#include <gtest/gtest.h>

#include <memory>

#include "reader/MediaReader.h"

namespace jq {
namespace {

// A format reader that accepts an open when told to and records the calls it
// receives; every other operation answers `code`.
class FakeReader final : public CFormatReader {
 public:
  // The counter behind openCalls belongs to the creator and must outlive the fake, which writes to
  // it at each open.
  FakeReader(int32_t code, int* openCalls) : code_(code), openCalls_(openCalls) {}

  bool accept = false;
  int closeCalls = 0;

  int32_t OpenList(const char* const*, int32_t, uint32_t* outSeconds) override {
    ++*openCalls_;
    // The refusal code differs from the -2 that CMediaReader answers, so a code passed straight
    // through would be noticed. The attempt is counted even when it is refused.
    if (!accept) return -3;
    *outSeconds = 42;
    return 0;
  }
  int32_t GetFileInfo(uint32_t*, uint32_t*) override { return code_; }
  int32_t GetFilePal(uint32_t*) override { return code_; }
  int32_t GetPosition(uint32_t*) override { return code_; }
  int32_t SetPosition(float) override { return code_; }
  int32_t SeekToSecond(uint32_t) override { return code_; }
  // Shows whether the argument arrived: with a code of -30, SetLoop(0) gives -30 and SetLoop(1)
  // gives -130.
  int32_t SetLoop(uint32_t on) override { return on == 0 ? code_ : code_ - 100; }
  int32_t SetReadOrder(uint32_t) override { return code_; }
  int32_t SetReadKeyFrame(uint32_t) override { return code_; }
  int32_t GetNextFrame(FrameInfo*) override { return code_; }
  int32_t Close() override {
    ++closeCalls;
    return 0;
  }

 private:
  int32_t code_;
  int* openCalls_;
};

class MediaReaderTest : public ::testing::Test {
 protected:
  MediaReaderTest() {
    auto container = std::make_unique<FakeReader>(-20, &containerOpens);
    auto stream = std::make_unique<FakeReader>(-30, &streamOpens);
    // The raw pointers are taken before ownership moves into CMediaReader. They let a test change
    // accept or read closeCalls later, and are valid only while reader lives.
    containerReader = container.get();
    streamReader = stream.get();
    reader = std::make_unique<CMediaReader>(std::move(container), std::move(stream));
  }

  int32_t Open() {
    const char* paths[] = {"x"};
    return reader->OpenFile(paths, 1, &seconds);
  }

  // Declared before reader, so the counters are still there when reader is destroyed, which
  // happens first.
  int containerOpens = 0;
  int streamOpens = 0;
  FakeReader* containerReader;
  FakeReader* streamReader;
  std::unique_ptr<CMediaReader> reader;
  uint32_t seconds = 0;
};

TEST_F(MediaReaderTest, EmptyAnswersMinusTwoEverywhere) {
  // Values other than zero, so that the checks at the end notice a failed call that clears its
  // outputs.
  uint32_t a = 5, b = 6;
  FrameInfo info = {};
  EXPECT_EQ(reader->GetFileInfo(&a, &b), -2);
  EXPECT_EQ(reader->GetFilePal(&a), -2);
  EXPECT_EQ(reader->GetPosition(&a), -2);
  EXPECT_EQ(reader->SetPosition(1.0f), -2);
  EXPECT_EQ(reader->SeekToSecond(1), -2);
  EXPECT_EQ(reader->SetLoop(1), -2);
  EXPECT_EQ(reader->SetReadOrder(1), -2);
  EXPECT_EQ(reader->SetReadKeyFrame(1), -2);
  EXPECT_EQ(reader->GetNextFrame(&info), -2);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 6u);
  EXPECT_EQ(reader->CloseFile(), 0);
  // Closing with no active reader succeeds by itself and reaches neither fake.
  EXPECT_EQ(containerReader->closeCalls + streamReader->closeCalls, 0);
}

TEST_F(MediaReaderTest, ContainerReaderIsOfferedFirst) {
  // Both would accept, so only the order in which they are asked decides.
  containerReader->accept = true;
  streamReader->accept = true;
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(seconds, 42u);
  EXPECT_EQ(streamOpens, 0);  // never consulted
  uint32_t flag;
  EXPECT_EQ(reader->GetFilePal(&flag), -20);
}

TEST_F(MediaReaderTest, StreamReaderServesWhatTheContainerReaderRefuses) {
  streamReader->accept = true;
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(containerOpens, 1);
  uint32_t flag;
  EXPECT_EQ(reader->GetFilePal(&flag), -30);
  EXPECT_EQ(reader->SetLoop(1), -130);  // arguments pass unchanged
}

TEST_F(MediaReaderTest, FailedOpenAfterSuccessLeavesNoActiveReader) {
  containerReader->accept = true;
  ASSERT_EQ(Open(), 0);
  // Now both fakes refuse. The earlier choice must be dropped as well: a -20 below would mean that
  // calls still reach the container reader.
  containerReader->accept = false;
  EXPECT_EQ(Open(), -2);
  FrameInfo info = {};
  EXPECT_EQ(reader->GetNextFrame(&info), -2);
  uint32_t flag;
  EXPECT_EQ(reader->GetFilePal(&flag), -2);
}

TEST_F(MediaReaderTest, CloseKeepsRoutingToTheClosedReader) {
  streamReader->accept = true;
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(reader->CloseFile(), 0);
  EXPECT_EQ(streamReader->closeCalls, 1);
  uint32_t a, b;
  // A close, unlike a failed open, keeps the choice: the answer is the stream reader's -30 and not
  // -2, so the format reader itself decides what a closed file answers.
  EXPECT_EQ(reader->GetFileInfo(&a, &b), -30);
}

}  // namespace
}  // namespace jq
