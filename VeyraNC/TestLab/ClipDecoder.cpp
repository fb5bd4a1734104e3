// Clip decoding over libavformat/libavcodec and mono rate conversion over the
// audio layer's libsoxr converter. Main thread.

#include "VeyraNC/TestLab/ClipDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/coreaudio/SampleRateConverter.h"

namespace veyra::nc::testlab {
namespace {

// At 48 kHz stereo this comes to 28,800,000 frames, or 57,600,000 floats, before a decode is given
// up.
constexpr double kLongestClipSeconds = 600.0;

// FFmpeg's free functions take the address of a pointer so that they can null it. These deleters
// pass the address of their own by-value parameter, which leaves the unique_ptr's copy alone.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Lets each failing step be a single return statement. The text is dropped when the caller passed
// no string.
std::optional<DecodedAudio> fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

std::string avText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// Planar formats keep one plane per channel, packed ones keep all channels in plane 0. For stereo,
// frame 3 of channel 1 is index 3 of plane 1 when planar, and index 3 * 2 + 1 = 7 of plane 0 when
// packed. The planes are read through extended_data because the frame's fixed data array has room
// for 8 pointers, while up to 32 channels are accepted.
float sampleAt(const AVFrame& frame, AVSampleFormat format, int channel, int channels, int i) {
  const bool planar = av_sample_fmt_is_planar(format);
  const int plane = planar ? channel : 0;
  const int index = planar ? i : i * channels + channel;
  const std::uint8_t* data = frame.extended_data[plane];
  switch (av_get_packed_sample_fmt(format)) {
    // Unsigned bytes are centred on 128: 0 becomes -1.0, 128 becomes 0.0 and 255 about 0.992.
    case AV_SAMPLE_FMT_U8: return (data[index] - 128) / 128.0f;
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const std::int16_t*>(data)[index] / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(reinterpret_cast<const std::int32_t*>(data)[index] / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return static_cast<float>(reinterpret_cast<const std::int64_t*>(data)[index] /
                                9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[index];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(data)[index]);
    default: return 0.0f;
  }
}

}  // namespace

std::optional<DecodedAudio> decodeAudioFile(const std::filesystem::path& file, std::string* why) {
  static std::once_flag quiet;
  // The log level is global to the process, so this also silences FFmpeg for other users of the
  // library in it.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  std::error_code ec;
  // The error_code overloads report instead of throwing, so a path that cannot be examined ends as
  // a plain failure here.
  if (!std::filesystem::is_regular_file(file, ec)) return fail(why, "no such file");
  // On an error file_size returns the largest value, not 0, so ec has to be tested as well, after
  // the call that sets it.
  if (std::filesystem::file_size(file, ec) == 0 || ec) return fail(why, "empty file");

  // Only the MPEG-4 family: probing a damaged file as some other format
  // would turn garbage into noise.
  const AVInputFormat* mp4 = av_find_input_format("mp4");
  // Must start null, so that avformat_open_input allocates the context itself. It also frees the
  // context when it fails, which is why the unique_ptr takes ownership only after success.
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, file.c_str(), mp4, nullptr); rc < 0)
    return fail(why, "not an MPEG-4 file: " + avText(rc));
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0)
    return fail(why, "unreadable streams: " + avText(rc));
  const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (streamIndex < 0) return fail(why, "no audio stream");
  const AVStream* stream = format->streams[streamIndex];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return fail(why, "no decoder for the audio stream");
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  // The stream's parameters, including the codec's setup data, have to be in the context before it
  // is opened. The short circuit keeps that order and stops at the first failure.
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return fail(why, "the decoder cannot be opened");
  const int channels = decoder->ch_layout.nb_channels;
  const int rate = decoder->sample_rate;
  // Bounds the values that size the limit below and the sample loops. One channel at 1000 Hz and
  // 32 channels at 768000 Hz are still accepted.
  if (channels < 1 || channels > 32 || rate < 1000 || rate > 768000)
    return fail(why, "implausible channel count or rate");
  // Counted in floats, not frames, to compare directly with samples.size(): 44100 Hz stereo gives
  // 600 * 44100 * 2 = 52,920,000.
  const auto longest = static_cast<std::size_t>(kLongestClipSeconds * rate) * channels;

  DecodedAudio audio;
  audio.channels = channels;
  audio.sampleRate = rate;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) return fail(why, "out of memory");

  // Takes every frame the decoder has ready and appends it to the clip. Running out (EAGAIN) and
  // the end after a flush (EOF) both count as success and return 0; a negative result is a real
  // error and makes the caller drop the whole clip.
  auto drain = [&]() -> int {
    for (;;) {
      const int rc = avcodec_receive_frame(decoder.get(), frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return rc;
      const auto fmt = static_cast<AVSampleFormat>(frame->format);
      // sampleAt trusts the channel count it is given, so a stream that changes its layout midway
      // has to stop here, before planes or samples that do not exist are read.
      if (frame->ch_layout.nb_channels != channels) return AVERROR_INVALIDDATA;
      // Tested before the append, so the vector does not grow past the limit even by one frame.
      if (audio.samples.size() + static_cast<std::size_t>(frame->nb_samples) * channels > longest)
        return AVERROR(E2BIG);
      // Frames outside, channels inside: this order gives the interleaving that DecodedAudio
      // promises, whatever layout the decoder used.
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int c = 0; c < channels; ++c)
          audio.samples.push_back(sampleAt(*frame, fmt, c, channels, i));
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    const int rc = av_read_frame(format.get(), packet.get());
    // The end of the file is the one normal way out. Another read error discards what was decoded
    // so far, so a truncated clip is not passed off as whole.
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return fail(why, "read failed: " + avText(rc));
    if (packet->stream_index == streamIndex) {
      // Draining after each packet leaves the decoder room for the next one, so a refusal here is
      // treated as an error and not retried.
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0) return fail(why, "decoding failed: " + avText(sent));
      if (int d = drain(); d < 0) return fail(why, "decoding failed: " + avText(d));
    } else {
      av_packet_unref(packet.get());
    }
  }
  // A null packet tells the decoder that no more input follows, so it gives out the frames it
  // still holds back. Without it the end of the clip could be lost.
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0)
    if (int d = drain(); d < 0) return fail(why, "decoding failed: " + avText(d));

  // The encoder pads its last frame; the container's duration says where the
  // signal ends.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    // Converts from the stream's time base to sample frames. With a time base of 1/48000 and a
    // duration of 192000 at 48 kHz, a clip decoded to 192512 frames loses its last 512.
    const auto frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    // Cuts only: a duration longer than the decoded signal does not pad it with zeros.
    if (frames > 0 && static_cast<std::size_t>(frames) * channels < audio.samples.size())
      audio.samples.resize(static_cast<std::size_t>(frames) * channels);
  }
  if (audio.samples.empty()) return fail(why, "no samples");
  // A single NaN or infinity would spread through the sums of a later downmix or rate conversion.
  for (float v : audio.samples)
    if (!std::isfinite(v)) return fail(why, "non-finite samples");
  return audio;
}

std::vector<float> downmixToMono(const DecodedAudio& audio) {
  // Mono comes back as an unchanged copy. A channel count of 0 also ends here, before it could
  // become a divisor.
  if (audio.channels <= 1) return audio.samples;
  std::vector<float> mono(audio.frameCount());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (int c = 0; c < audio.channels; ++c) sum += audio.samples[i * audio.channels + c];
    // The mean stays within the range of the channels, so it cannot clip where they did not: 0.5
    // and -0.1 give 0.2.
    mono[i] = sum / static_cast<float>(audio.channels);
  }
  return mono;
}

std::optional<std::vector<float>> resampleMono(const std::vector<float>& samples, double sourceRate,
                                               double targetRate) {
  // NaN compares false with everything and would pass the tests against 0, hence the separate
  // finiteness checks.
  if (!std::isfinite(sourceRate) || !std::isfinite(targetRate) || sourceRate <= 0 ||
      targetRate <= 0)
    return std::nullopt;
  auto converter = platform::coreaudio::SampleRateConverter::create(sourceRate, targetRate);
  if (!converter) return std::nullopt;
  // Worked out in doubles, so a huge ratio cannot overflow an integer before it is refused below.
  // 44100 samples taken from 44100 to 48000 Hz give 48000.
  const double expected = std::ceil(static_cast<double>(samples.size()) * targetRate / sourceRate);
  if (expected > 1e9) return std::nullopt;
  // The 1024 extra samples leave room for rounding and for what the flush adds. The surplus is
  // trimmed once the real count is known.
  std::vector<float> out(static_cast<std::size_t>(expected) + 1024);
  std::size_t n = converter->convert(samples.data(), samples.size(), out.data(), out.size());
  // The flush continues right behind the converted samples and is told only the room that is left.
  n += converter->flush(out.data() + n, out.size() - n);
  out.resize(n);
  return out;
}

}  // namespace veyra::nc::testlab
