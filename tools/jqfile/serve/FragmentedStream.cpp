#include "serve/FragmentedStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "Reader.h"
#include "Tool.h"
#include "media/Ffmpeg.h"
#include "media/Muxer.h"
#include "media/NalUnits.h"
#include "media/PictureOrder.h"
#include "serve/MediaAccess.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace jqfile::serve {

using Item = jqfile::Frame;
using media::VideoCodec;

namespace {

// The muxer's output buffer: what a stream holds before it goes to the socket.
constexpr int kIoBufferSize = 64 * 1024;

struct MuxFree {
  void operator()(AVFormatContext* ctx) const {
    if (ctx == nullptr) return;
    if (ctx->pb != nullptr) {
      av_freep(&ctx->pb->buffer);
      avio_context_free(&ctx->pb);
    }
    avformat_free_context(ctx);
  }
};

}  // namespace

bool CanTranscode() {
  return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr &&
         avcodec_find_encoder_by_name("libx264") != nullptr;
}

class CFragmentedStream::CImpl {
 public:
  CImpl(const std::string& path, bool transcode) : access_(path), transcode_(transcode) {
    reader_.Open({access_.path()}, EOpenMode::kReadOnly);
  }

  uint32_t FindStart(double fromSeconds);
  // The stream's time 0 on the recording's clock, in milliseconds.
  double originMs() const { return originMs_; }
  bool Run(const std::function<bool(const uint8_t*, size_t)>& write,
           const std::function<bool()>& keepGoing, std::string& error);
  VideoCodec outputCodec = VideoCodec::Unknown;

 private:
  void Rewind();
  int64_t ReorderDelay();
  void Start(const Item& first);
  void Feed(const Item& item, int64_t number);
  void Send(bool flush);
  void MuxPacket(AVPacket* packet);
  void Decode(AVPacket* packet);
  void Drain(bool flush);
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  static int WritePacket(void* opaque, const uint8_t* buf, int size);
#else
  static int WritePacket(void* opaque, uint8_t* buf, int size);
#endif

  CReadOnlyAccess access_;  // outlives the reader
  CReader reader_;
  bool transcode_;
  uint32_t clipStart_ = 0;
  double originMs_ = 0;
  AVRational frameRate_{25, 1};
  std::unique_ptr<AVFormatContext, MuxFree> mux_;
  AVStream* stream_ = nullptr;
  media::Packet packet_ = media::NewPacket();
  // Presentation times from the pictures' order counts: a source with
  // B-frames arrives in decoding order.
  std::unique_ptr<media::PictureOrder> order_;
  media::PictureOrder::Picture held_;  // the last picture out of order_, not yet sent
  media::CodecContext decoder_, encoder_;
  media::Frame frame_ = media::NewFrame();
  std::set<int64_t> keyPts_;  // source key frames waiting for their decoded picture
  const std::function<bool(const uint8_t*, size_t)>* write_ = nullptr;
  bool clientGone_ = false;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int CFragmentedStream::CImpl::WritePacket(void* opaque, const uint8_t* buf, int size) {
#else
int CFragmentedStream::CImpl::WritePacket(void* opaque, uint8_t* buf, int size) {
#endif
  auto* self = static_cast<CImpl*>(opaque);
  if (self->clientGone_ || !(*self->write_)(buf, static_cast<size_t>(size))) {
    self->clientGone_ = true;
    return AVERROR(EPIPE);
  }
  return size;
}

uint32_t CFragmentedStream::CImpl::FindStart(double fromSeconds) {
  frameRate_ = reader_.ntsc() ? AVRational{30000, 1001} : AVRational{25, 1};
  reader_.SetKeyFramesOnly(true);
  bool haveKey = false, found = false;
  uint32_t start = 0, firstKey = 0;
  double fromMs = fromSeconds * 1000.0;
  Item item;
  while (reader_.Read(item)) {
    if (!item.IsKey()) continue;
    if (!haveKey) {
      haveKey = true;
      firstKey = item.timeMs;
    }
    if (static_cast<double>(item.timeMs) > fromMs) break;
    found = true;
    start = item.timeMs;
  }
  if (!haveKey)
    throw CToolError(kExitUnreadable, reader_.displayName() + ": no key frame to play from");
  if (!found) start = firstKey;
  clipStart_ = start;
  Rewind();
  // The muxer starts the stream's clock at the first decoding time, which
  // lies the reordering delay before the first picture is shown; a
  // transcoded stream has no reordering.
  int64_t delay = ReorderDelay();
  originMs_ = static_cast<double>(start) - static_cast<double>(delay) * 1000.0 / av_q2d(frameRate_);
  Rewind();
  return start;
}

void CFragmentedStream::CImpl::Rewind() {
  reader_.Reopen();
  if (reader_.isContainer()) reader_.SeekToSecond(clipStart_ / 1000U);
}

// The reordering delay of the pictures from the start key frame on, as the
// stream will find it: their order counts, read ahead.
int64_t CFragmentedStream::CImpl::ReorderDelay() {
  std::unique_ptr<media::PictureOrder> order;
  media::PictureOrder::Picture picture;
  int64_t number = 0;
  Item item;
  while (reader_.Read(item)) {
    if (!item.IsVideo()) continue;
    if (!order) {
      if (!item.IsKey() || item.timeMs < clipStart_) continue;
      VideoCodec codec = media::DetectCodec(item.Payload(), item.PayloadSize());
      if (codec == VideoCodec::Unknown || (codec == VideoCodec::H265 && transcode_)) return 0;
      order = std::make_unique<media::PictureOrder>(codec);
    }
    order->Push(media::NewPacket(), item.Payload(), item.PayloadSize(), item.IsKey(), number++);
    if (order->Pop(picture)) return order->Delay();
  }
  return order && order->Pop(picture, true) ? order->Delay() : 0;
}

void CFragmentedStream::CImpl::Start(const Item& first) {
  VideoCodec codec = media::DetectCodec(first.Payload(), first.PayloadSize());
  if (codec == VideoCodec::Unknown) {
    throw CToolError("the video is not Annex-B H.264 or H.265", kExitUnreadable);
  }
  std::vector<uint8_t> sets = media::ParameterSets(codec, first.Payload(), first.PayloadSize());
  int width = 0, height = 0;
  media::PictureSize(codec, first.Payload(), first.PayloadSize(), width, height);
  if (sets.empty() || width <= 0 || height <= 0) {
    throw CToolError("the first key frame carries no readable parameter sets", kExitUnreadable);
  }
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || raw == nullptr) {
    throw CToolError("no MP4 muxer");
  }
  mux_.reset(raw);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) throw CToolError("out of memory");
  raw->pb =
      avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &CImpl::WritePacket, nullptr);
  if (raw->pb == nullptr) {
    av_free(buffer);
    throw CToolError("out of memory");
  }
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  stream_ = avformat_new_stream(raw, nullptr);
  if (stream_ == nullptr) throw CToolError("out of memory");
  AVCodecParameters* par = stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->width = width;
  par->height = height;
  AVRational timeBase = av_inv_q(frameRate_);

  if (codec == VideoCodec::H265 && transcode_) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (decoder == nullptr || encoder == nullptr) {
      throw CToolError("this FFmpeg cannot transcode H.265 to H.264", kExitUnreadable);
    }
    decoder_.reset(avcodec_alloc_context3(decoder));
    encoder_.reset(avcodec_alloc_context3(encoder));
    if (!decoder_ || !encoder_) throw CToolError("out of memory");
    decoder_->thread_count = 1;
    decoder_->pkt_timebase = timeBase;
    if (avcodec_open2(decoder_.get(), decoder, nullptr) < 0) {
      throw CToolError("the H.265 decoder does not start");
    }
    encoder_->width = width;
    encoder_->height = height;
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder_->time_base = timeBase;
    encoder_->framerate = frameRate_;
    encoder_->gop_size = 600;  // key frames where the source has them
    encoder_->max_b_frames = 0;
    encoder_->thread_count = 1;
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(encoder_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(encoder_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(encoder_->priv_data, "crf", "23", 0);
    if (avcodec_open2(encoder_.get(), encoder, nullptr) < 0) {
      throw CToolError("the H.264 encoder does not start");
    }
    outputCodec = VideoCodec::H264;
    if (avcodec_parameters_from_context(par, encoder_.get()) < 0) {
      throw CToolError("out of memory");
    }
  } else {
    outputCodec = codec;
    par->codec_id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw CToolError("out of memory");
    std::memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = static_cast<int>(sets.size());
    if (codec == VideoCodec::H265) par->codec_tag = MKTAG('h', 'v', 'c', '1');
  }
  stream_->time_base = timeBase;
  stream_->avg_frame_rate = frameRate_;
  order_ = std::make_unique<media::PictureOrder>(codec);
  AVDictionary* options = nullptr;
  // Fragments at every key frame and at least every second, so that a
  // stream holds at most a second of video before it is sent.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&options, "frag_duration", "1000000", 0);
  int rc = avformat_write_header(raw, &options);
  av_dict_free(&options);
  if (rc < 0) throw CToolError("the stream's header cannot be written: " + media::AvError(rc));
}

void CFragmentedStream::CImpl::MuxPacket(AVPacket* packet) {
  packet->stream_index = stream_->index;
  av_packet_rescale_ts(packet, av_inv_q(frameRate_), stream_->time_base);
  int rc = av_write_frame(mux_.get(), packet);
  if (rc >= 0) {
    av_write_frame(mux_.get(), nullptr);  // a fragment done goes out now
    avio_flush(mux_->pb);
  }
  if (clientGone_) return;
  if (rc < 0) throw CToolError("writing the stream failed: " + media::AvError(rc));
}

// `number` is the frame's decoding slot on the stream's time line.
void CFragmentedStream::CImpl::Feed(const Item& item, int64_t number) {
  media::Packet packet = media::NewPacket();
  if (item.PayloadSize() > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE ||
      av_new_packet(packet.get(), static_cast<int>(item.PayloadSize())) < 0) {
    throw CToolError("out of memory");
  }
  std::memcpy(packet->data, item.Payload(), item.PayloadSize());
  order_->Push(std::move(packet), item.Payload(), item.PayloadSize(), item.IsKey(), number);
  Send(false);
}

// Every picture whose times are known goes to the muxer, or to the
// decoder when the stream is transcoded. The muxer sends each picture as a
// fragment of its own, whose length must reach the next decoding time: a
// gap lies in the length of the picture before it. So a picture waits for
// the next one (or the end).
void CFragmentedStream::CImpl::Send(bool flush) {
  media::PictureOrder::Picture picture;
  while (!clientGone_) {
    bool more = order_->Pop(picture, flush);
    if (!more && !(flush && held_.packet)) return;
    if (held_.packet) {
      AVPacket* packet = held_.packet.get();
      packet->pts = held_.pts;
      packet->dts = held_.dts;
      packet->duration = more ? std::max<int64_t>(1, picture.dts - held_.dts) : 1;
      if (held_.key) packet->flags |= AV_PKT_FLAG_KEY;
      if (decoder_) {
        if (held_.key) keyPts_.insert(held_.pts);
        Decode(packet);
      } else {
        MuxPacket(packet);
      }
      held_.packet.reset();
    }
    if (!more) return;
    held_ = std::move(picture);
  }
}

// Decodes one source picture (null: the end) and encodes what comes out:
// the decoder gives its pictures in presentation order with their times,
// which the encoder (no B-frames) keeps as they are.
void CFragmentedStream::CImpl::Decode(AVPacket* packet) {
  avcodec_send_packet(decoder_.get(), packet);  // a bad frame is skipped
  if (packet != nullptr) av_packet_unref(packet);
  while (avcodec_receive_frame(decoder_.get(), frame_.get()) >= 0) {
    int64_t framePts = frame_->best_effort_timestamp != AV_NOPTS_VALUE
                           ? frame_->best_effort_timestamp
                           : frame_->pts;
    frame_->pts = framePts;
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    auto key = keyPts_.find(framePts);
    if (key != keyPts_.end()) {
      frame_->pict_type = AV_PICTURE_TYPE_I;
      keyPts_.erase(keyPts_.begin(), std::next(key));
    }
    if (frame_->format == AV_PIX_FMT_YUV420P && frame_->width == encoder_->width &&
        frame_->height == encoder_->height) {
      avcodec_send_frame(encoder_.get(), frame_.get());
    }
    av_frame_unref(frame_.get());
    Drain(false);
    if (clientGone_) return;
  }
  if (packet == nullptr) Drain(true);
}

void CFragmentedStream::CImpl::Drain(bool flush) {
  if (flush) avcodec_send_frame(encoder_.get(), nullptr);
  while (avcodec_receive_packet(encoder_.get(), packet_.get()) >= 0) {
    MuxPacket(packet_.get());
    av_packet_unref(packet_.get());
    if (clientGone_) return;
  }
}

bool CFragmentedStream::CImpl::Run(const std::function<bool(const uint8_t*, size_t)>& write,
                                   const std::function<bool()>& keepGoing, std::string& error) {
  write_ = &write;
  try {
    bool started = false;
    int64_t firstIndex = 0, shift = 0, lastPts = -1;
    Item item;
    while (reader_.Read(item)) {
      if (!keepGoing()) {
        error = "stopped: the client went away or the server stops";
        return false;
      }
      if (!item.IsVideo()) continue;
      if (!started) {
        if (!item.IsKey() || item.timeMs < clipStart_) continue;
        Start(item);
        started = true;
        firstIndex = reader_.FrameIndex(item.timeMs);
      }
      int64_t pts = reader_.FrameIndex(item.timeMs) - firstIndex + shift;
      if (pts <= lastPts) {  // the numbering started again: go on after the last frame
        shift += lastPts + 1 - pts;
        pts = lastPts + 1;
      }
      lastPts = pts;
      Feed(item, pts);
      if (clientGone_) break;
    }
    if (clientGone_) {
      error = "the client went away";
      return false;
    }
    if (!started) {
      error = "no video frames to play";
      return false;
    }
    Send(true);
    if (decoder_ && !clientGone_) Decode(nullptr);
    if (clientGone_) {
      error = "the client went away";
      return false;
    }
    av_write_trailer(mux_.get());
    avio_flush(mux_->pb);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

CFragmentedStream::CFragmentedStream(const std::string& path, double fromSeconds, bool transcode) {
  impl_ = std::make_unique<CImpl>(path, transcode);
  startMs_ = impl_->FindStart(fromSeconds);
  originMs_ = impl_->originMs();
}

CFragmentedStream::~CFragmentedStream() = default;

const char* CFragmentedStream::codecName() const { return media::CodecName(impl_->outputCodec); }

bool CFragmentedStream::Run(const std::function<bool(const uint8_t*, size_t)>& write,
                            const std::function<bool()>& keepGoing, std::string& error) {
  return impl_->Run(write, keepGoing, error);
}

}  // namespace jqfile::serve
