// Presentation times of access units that arrive in decoding order.
//
// A picture's place in presentation order comes from its picture order
// count (H.264 pic_order_cnt, H.265 POC), which libavcodec's parser works out
// from the slice headers. Within one run of pictures between two pictures
// that start the count again (an H.264 IDR, an H.265 IDR or BLA), the picture
// with the k-th smallest count is shown k-th. The decoding slots are the
// frame numbers of the recording, and a presentation time is the decoding
// slot of the picture decoded `delay` places later (the stream's reordering
// delay), less the delay, as encoders time their output: so a missing frame
// number is a missing slot on both time lines, the first picture is shown
// at its frame number and no picture is shown before it is decoded.
#ifndef JQFILE_MEDIA_PICTUREORDER_H_
#define JQFILE_MEDIA_PICTUREORDER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "media/Ffmpeg.h"
#include "media/NalUnits.h"

namespace jqfile::media {

class PictureOrder {
 public:
  struct Picture {
    Packet packet;  // the access unit's bytes, ready for a muxer
    bool key = false;
    int64_t number = 0;  // decoding slot: the frame number
    int64_t pts = 0;     // presentation slot
    int64_t dts = 0;     // decoding time, number less the delay
  };

  explicit PictureOrder(VideoCodec codec);
  PictureOrder(const PictureOrder &) = delete;
  PictureOrder &operator=(const PictureOrder &) = delete;

  // Takes the next access unit in decoding order (Annex-B), and `packet`
  // with its bytes as they are to be written; `number` grows.
  void Push(Packet packet, const uint8_t *data, size_t size, bool key, int64_t number);
  // The next picture whose times are known; false when it must wait for
  // more pictures (or, with `flush`, when none is left).
  bool Pop(Picture &out, bool flush = false);

  // Pictures whose order count could not be read: they keep their
  // decoding slot as their presentation slot.
  int64_t Unordered() const { return unordered_; }
  // Pictures that had to be moved to keep the times in order (a stream
  // whose counts do not fit its reordering).
  int64_t Adjusted() const { return adjusted_; }
  int64_t Delay() const { return delay_; }

 private:
  struct Pending {
    Picture picture;
    int64_t index = 0;       // in decoding order, from 0
    int64_t groupStart = 0;  // index of the group's first picture
    int64_t poc = 0;
    bool hasPoc = false;
  };
  // Pictures are held until every picture of smaller count can be among
  // them: a reordering deeper than a decoded picture buffer does not exist.
  static constexpr size_t kLookahead = 34;
  // Of a slice, what the parser reads for the count, with room to spare.
  static constexpr size_t kSliceHeaderBytes = 1024;

  bool ReadOrderCount(const uint8_t *data, size_t size, int64_t &poc);
  bool StartsGroup(const uint8_t *data, size_t size) const;
  int64_t Rank(const Pending &p) const;
  int64_t Slot(int64_t index) const;
  void FixDelay();

  VideoCodec codec_;
  ParserContext parser_;
  CodecContext avctx_;
  std::vector<uint8_t> padded_;
  std::deque<Pending> window_;
  int64_t pushed_ = 0;
  int64_t groupStart_ = 0;
  std::deque<int64_t> slots_;  // decoding slots from the head's group on
  int64_t slotsBase_ = 0;      // index of slots_.front()
  int64_t emittedGroup_ = -1;
  std::vector<int64_t> emittedPocs_;  // counts given out in the head's group, sorted
  bool delayKnown_ = false;
  int64_t delay_ = 0;
  bool haveLast_ = false;
  int64_t lastDts_ = 0;
  int64_t unordered_ = 0;
  int64_t adjusted_ = 0;
};

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_PICTUREORDER_H_
