#include "media/PictureOrder.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace jqfile::media {

PictureOrder::PictureOrder(VideoCodec codec) : codec_(codec) {
  AVCodecID id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  parser_.reset(av_parser_init(id));
  avctx_.reset(avcodec_alloc_context3(nullptr));
  if (parser_ && avctx_) {
    avctx_->codec_id = id;
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  }
}

// The parser reads the access unit up to the first slice's header: what
// lies further in the slice does not change the count.
bool PictureOrder::ReadOrderCount(const uint8_t *data, size_t size, int64_t &poc) {
  NalUnit first{};
  if (!FirstPictureNal(codec_, data, size, first)) return false;
  size = std::min(size, static_cast<size_t>(first.data - data) + kSliceHeaderBytes);
  if (!parser_ || !avctx_ || size == 0 || size > (1U << 30)) return false;
  padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(padded_.data(), data, size);
  std::memset(padded_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  parser_->output_picture_number = INT_MIN;
  uint8_t *outData = nullptr;
  int outSize = 0;
  av_parser_parse2(parser_.get(), avctx_.get(), &outData, &outSize, padded_.data(),
                   static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (parser_->output_picture_number == INT_MIN) return false;
  poc = parser_->output_picture_number;
  return true;
}

// All slices of a picture have the type of its first.
bool PictureOrder::StartsGroup(const uint8_t *data, size_t size) const {
  NalUnit nal{};
  if (!FirstPictureNal(codec_, data, size, nal)) return false;
  int type = NalType(codec_, nal);
  if (codec_ == VideoCodec::H264) return type == 5;
  return type >= 16 && type <= 20;  // BLA, IDR
}

void PictureOrder::Push(Packet packet, const uint8_t *data, size_t size, bool key, int64_t number) {
  Pending p;
  p.picture.packet = std::move(packet);
  p.picture.key = key;
  p.picture.number = number;
  if (pushed_ == 0 || StartsGroup(data, size)) groupStart_ = pushed_;
  p.index = pushed_++;
  p.groupStart = groupStart_;
  p.hasPoc = ReadOrderCount(data, size, p.poc);
  slots_.push_back(number);
  window_.push_back(std::move(p));
}

// The place of a picture among the pictures of its group in presentation
// order: the number of pictures of the group with a smaller count (of equal
// counts, the one decoded first comes first).
int64_t PictureOrder::Rank(const Pending &p) const {
  int64_t rank = 0;
  if (p.groupStart == emittedGroup_) {
    rank +=
        std::upper_bound(emittedPocs_.begin(), emittedPocs_.end(), p.poc) - emittedPocs_.begin();
  }
  for (const Pending &q : window_) {
    if (q.groupStart != p.groupStart || &q == &p || !q.hasPoc) continue;
    if (q.poc < p.poc || (q.poc == p.poc && q.index < p.index)) ++rank;
  }
  return rank;
}

// The decoding slot of the picture decoded `index`-th; past the last one
// the slots go on one frame apart.
int64_t PictureOrder::Slot(int64_t index) const {
  int64_t last = slotsBase_ + static_cast<int64_t>(slots_.size()) - 1;
  if (index > last) return slots_.back() + (index - last);
  return slots_[static_cast<size_t>(index - slotsBase_)];
}

// The reordering delay: how many places a picture is decoded after its
// place in presentation order, at most, among the first pictures.
void PictureOrder::FixDelay() {
  delayKnown_ = true;
  size_t settled =
      window_.size() > kLookahead / 2 ? window_.size() - kLookahead / 2 : window_.size();
  int64_t firstGroup = window_.front().groupStart;
  if (window_.back().groupStart != firstGroup) settled = window_.size();
  for (size_t i = 0; i < settled; ++i) {
    const Pending &q = window_[i];
    if (!q.hasPoc || q.groupStart != firstGroup) continue;
    delay_ = std::max(delay_, q.index - q.groupStart - Rank(q));
  }
}

bool PictureOrder::Pop(Picture &out, bool flush) {
  if (window_.empty()) return false;
  const Pending &head = window_.front();
  bool ready = flush || window_.size() > kLookahead || window_.back().groupStart != head.groupStart;
  if (!ready) return false;
  if (!delayKnown_) FixDelay();
  if (head.groupStart != emittedGroup_) {
    emittedGroup_ = head.groupStart;
    emittedPocs_.clear();
    // Slots before the group are no longer asked for.
    while (slotsBase_ < head.groupStart) {
      slots_.pop_front();
      ++slotsBase_;
    }
  }
  Picture picture = std::move(window_.front().picture);
  // The picture shown k-th in its group is shown in the slot of the picture
  // decoded `delay` places after the group's k-th: the encoders' rule, by
  // which a decoding time is a presentation time `delay` pictures before.
  int64_t pts = picture.number;
  if (head.hasPoc) {
    pts = Slot(head.groupStart + Rank(head) + delay_) - delay_;
    emittedPocs_.insert(std::upper_bound(emittedPocs_.begin(), emittedPocs_.end(), head.poc),
                        head.poc);
  } else {
    ++unordered_;
  }
  int64_t dts = picture.number - delay_;
  if (haveLast_ && dts <= lastDts_) dts = lastDts_ + 1;
  if (pts < dts) {
    // Counts that do not fit the delay found at the start.
    ++adjusted_;
    pts = dts;
  }
  haveLast_ = true;
  lastDts_ = dts;
  picture.pts = pts;
  picture.dts = dts;
  window_.pop_front();
  out = std::move(picture);
  return true;
}

}  // namespace jqfile::media
