/* qovaes host player model: virtual screen and sound output (output.h). */
#include "output.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace qovasim {
namespace detail {

// Creates each prefix that ends before a slash, then the whole path: "/a/b" gives "/a", then
// "/a/b". An empty name creates nothing and fails at the stat.
bool
make_dirs (const std::string &dir)
{
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find ('/', pos + 1);
    std::string path = dir.substr (0, pos);
    // EEXIST also comes back when a plain file has the name, so it is passed over here and the
    // stat after the loop decides whether the path really is a directory.
    if (!path.empty () && ::mkdir (path.c_str (), 0777) != 0 && errno != EEXIST)
      return false;
  }
  struct stat st;
  return ::stat (dir.c_str (), &st) == 0 && S_ISDIR (st.st_mode);
}

namespace {

/* Encodes an RGB24 image as PNG with libavcodec's encoder. */
bool
write_png (const std::string &path, const std::vector<uint8_t> &rgb,
    unsigned width, unsigned height)
{
  const AVCodec *codec = avcodec_find_encoder (AV_CODEC_ID_PNG);
  if (!codec)
    return false;
  AVCodecContext *ctx = avcodec_alloc_context3 (codec);
  AVFrame *frame = av_frame_alloc ();
  AVPacket *pkt = av_packet_alloc ();
  bool ok = false;
  if (ctx && frame && pkt) {
    ctx->width = int (width);
    ctx->height = int (height);
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    ctx->time_base = AVRational{ 1, 1 };
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = int (width);
    frame->height = int (height);
    if (avcodec_open2 (ctx, codec, nullptr) >= 0
        && av_frame_get_buffer (frame, 0) >= 0) {
      // Copied row by row because the encoder's frame may pad its rows (linesize), while rgb is
      // packed at width * 3 bytes.
      for (unsigned y = 0; y < height; y++)
        std::memcpy (frame->data[0] + size_t (y) * frame->linesize[0],
            rgb.data () + size_t (y) * width * 3, size_t (width) * 3);
      if (avcodec_send_frame (ctx, frame) >= 0
          && avcodec_receive_packet (ctx, pkt) >= 0) {
        FILE *f = std::fopen (path.c_str (), "wb");
        if (f) {
          ok = std::fwrite (pkt->data, 1, size_t (pkt->size), f)
               == size_t (pkt->size);
          // Buffered bytes may fail to reach the disk only at the close, so its result counts too.
          // fclose stands first in the condition so that the file is closed even after a short
          // write.
          ok = std::fclose (f) == 0 && ok;
        }
      }
    }
  }
  // Every path after the allocations ends here; these calls accept null, so a partly failed
  // allocation needs no case of its own.
  av_packet_free (&pkt);
  av_frame_free (&frame);
  avcodec_free_context (&ctx);
  return ok;
}

// Writes the low bytes of v, lowest first, whatever the host's byte order: 44100 (0xAC44) in 4
// bytes becomes 44 AC 00 00.
void
put_le (FILE *f, uint32_t v, int bytes)
{
  for (int i = 0; i < bytes; i++)
    std::fputc (int ((v >> (8 * i)) & 0xff), f);
}

} // namespace

/* ---- Screen ---- */

Screen::~Screen ()
{
  sws_freeContext (to_rgb_);
  sws_freeContext (scale_);
}

void
Screen::configure (unsigned width, unsigned height, const std::string &dir)
{
  std::lock_guard<std::mutex> lk (mu_);
  width_ = width;
  height_ = height;
  const bool was_window = window_;
  window_ = dir == "window";
  dir_ = window_ ? std::string () : dir;
  rx_ = ry_ = rw_ = rh_ = 0;
  muted_ = false;
  current_.reset ();
  dirty_ = false;
  have_first_ = false;
  count_ = 0;
  // The window gets a scene without a picture at the new size at once; it is hidden only if this
  // Screen was using it before.
  if (window_)
    show_locked (false);
  else if (was_window)
    DesktopWindow::get ().hide ();
}

void
Screen::show_locked (bool new_picture)
{
  if (!window_)
    return;
  Scene s;
  if (current_) {
    // The scene takes its own reference to the picture's buffers, not a copy of the pixels, so
    // present can drop current_ while the window still holds the scene. If that fails, the scene
    // goes out without a picture.
    s.picture.reset (av_frame_alloc ());
    if (s.picture && av_frame_ref (s.picture.get (), current_.get ()) < 0)
      s.picture.reset ();
  }
  s.new_picture = new_picture;
  s.width = width_;
  s.height = height_;
  s.x = rx_;
  s.y = ry_;
  s.w = rw_;
  s.h = rh_;
  s.muted = muted_;
  s.posted = Clock::now ();
  DesktopWindow::get ().show (std::move (s));
}

void
Screen::set_rect (uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
  std::lock_guard<std::mutex> lk (mu_);
  rx_ = x;
  ry_ = y;
  rw_ = w;
  rh_ = h;
  show_locked (false);
}

void
Screen::set_muted (bool muted)
{
  std::lock_guard<std::mutex> lk (mu_);
  // Must come before muted_ changes: compose_locked leaves the canvas black while muted, so a
  // later snapshot would lose the picture.
  if (muted && !muted_ && dirty_)
    snapshot_locked ();
  muted_ = muted;
  show_locked (false);
}

void
Screen::present (const AVFrame *picture, int64_t stream_ms, bool new_stretch)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!current_)
    current_.reset (av_frame_alloc ());
  if (!current_)
    return;
  // av_frame_ref needs an empty destination, so the old picture is released first. If the new
  // reference fails there is no current picture, and the canvas is black until the next one.
  av_frame_unref (current_.get ());
  if (av_frame_ref (current_.get (), picture) < 0) {
    current_.reset ();
    return;
  }
  dirty_ = true;
  show_locked (true);
  /* Stream time that went back more than a second (a new media item
   * without a Stop, or the clock re-based by the other stream kind) starts
   * the rhythm again, as a new stretch does. */
  const bool went_back = stream_ms < next_snapshot_ms_ - 1000;
  if (!have_first_ || new_stretch || went_back) {
    have_first_ = true;
    next_snapshot_ms_ = stream_ms + 1000;
    snapshot_locked ();
  } else if (stream_ms >= next_snapshot_ms_) {
    // Steps along whole seconds counted from the stretch's first picture, so late pictures do not
    // shift the rhythm. With the next snapshot due at 2000, a picture at 3500 moves it past 3000
    // to 4000 and is written once.
    while (next_snapshot_ms_ <= stream_ms)
      next_snapshot_ms_ += 1000;
    snapshot_locked ();
  }
}

// current_ stays, so canvas still returns the last picture afterwards.
void
Screen::finish ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (dirty_)
    snapshot_locked ();
  have_first_ = false;
}

unsigned
Screen::snapshots ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return count_;
}

std::vector<uint8_t>
Screen::canvas (unsigned &width, unsigned &height)
{
  std::lock_guard<std::mutex> lk (mu_);
  std::vector<uint8_t> rgb;
  compose_locked (rgb);
  width = width_;
  height = height_;
  return rgb;
}

// Fills rgb with the whole canvas, black wherever no picture lands; every early return leaves a
// full-size image. The caller holds mu_, which also guards the two cached scaler contexts.
void
Screen::compose_locked (std::vector<uint8_t> &rgb)
{
  const size_t stride = size_t (width_) * 3;
  rgb.assign (stride * height_, 0);
  AVFrame *pic = current_.get ();
  if (muted_ || !pic || pic->width <= 0 || pic->height <= 0)
    return;

  /* The rectangle on the canvas, and the part of it that is visible. */
  uint64_t x = rx_, y = ry_, w = rw_, h = rh_;
  if (w == 0 || h == 0) {
    x = y = 0;
    w = width_;
    h = height_;
  }
  // The sums are 64-bit, so x + w cannot wrap. On a canvas 1920 wide, x = 1800 and w = 400 give
  // 1800 to 1920, of which 120 columns are visible.
  uint64_t vx0 = std::min<uint64_t> (x, width_);
  uint64_t vy0 = std::min<uint64_t> (y, height_);
  uint64_t vx1 = std::min<uint64_t> (x + w, width_);
  uint64_t vy1 = std::min<uint64_t> (y + h, height_);
  if (vx1 <= vx0 || vy1 <= vy0)
    return;

  /* The picture in RGB at its own size first, then the part of it that
   * falls into the visible region, scaled there: a rectangle far larger
   * than the canvas costs no more than the canvas. */
  int sw = pic->width, sh = pic->height;
  // The cached context is reused while size and format stay the same and replaced when they
  // change. Source and target sizes are equal, so this step only converts the pixel format.
  to_rgb_ = sws_getCachedContext (to_rgb_, sw, sh, AVPixelFormat (pic->format),
      sw, sh, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  if (!to_rgb_)
    return;
  std::vector<uint8_t> src (size_t (sw) * sh * 3 + 64);
  uint8_t *src_data[4] = { src.data (), nullptr, nullptr, nullptr };
  int src_stride[4] = { sw * 3, 0, 0, 0 };
  sws_scale (to_rgb_, pic->data, pic->linesize, 0, sh, src_data, src_stride);

  // Maps the visible region back to picture pixels, the start rounded down and the end up, so that
  // partly covered pixels are included. With sw = 720, w = 1000 and 333 visible columns, the end
  // is 239.76, hence 240. As x and y are unsigned, a visible rectangle is cut only at its right
  // and bottom.
  uint64_t cx0 = (vx0 - x) * uint64_t (sw) / w;
  uint64_t cy0 = (vy0 - y) * uint64_t (sh) / h;
  uint64_t cx1 = ((vx1 - x) * uint64_t (sw) + w - 1) / w;
  uint64_t cy1 = ((vy1 - y) * uint64_t (sh) + h - 1) / h;
  // Keeps the crop within the picture and at least one pixel in each direction, as a scaler cannot
  // be set up for an empty source.
  cx1 = std::max (std::min<uint64_t> (cx1, sw), cx0 + 1);
  cy1 = std::max (std::min<uint64_t> (cy1, sh), cy0 + 1);
  int cw = int (cx1 - cx0), ch = int (cy1 - cy0);
  int vw = int (vx1 - vx0), vh = int (vy1 - vy0);
  // A 1920x1080 picture in a 3840x2160 rectangle at 0,0 on a 1920x1080 canvas is cropped to
  // 960x540 and scaled to 1920x1080.
  scale_ = sws_getCachedContext (scale_, cw, ch, AV_PIX_FMT_RGB24, vw, vh,
      AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!scale_)
    return;
  std::vector<uint8_t> dst (size_t (vw) * vh * 3 + 64);
  // The crop is only a shifted start pointer; src_stride remains that of the full picture, so each
  // step down skips the pixels outside the crop.
  const uint8_t *crop[4]
      = { src.data () + cy0 * sw * 3 + cx0 * 3, nullptr, nullptr, nullptr };
  uint8_t *dst_data[4] = { dst.data (), nullptr, nullptr, nullptr };
  int dst_stride[4] = { vw * 3, 0, 0, 0 };
  sws_scale (scale_, crop, src_stride, 0, ch, dst_data, dst_stride);
  for (int row = 0; row < vh; row++)
    std::memcpy (rgb.data () + (vy0 + row) * stride + vx0 * 3,
        dst.data () + size_t (row) * vw * 3, size_t (vw) * 3);
}

void
Screen::snapshot_locked ()
{
  // Cleared before anything can fail, so a picture is tried once, and also when there is no
  // directory, as in window mode.
  dirty_ = false;
  if (dir_.empty ())
    return;
  char name[32];
  std::snprintf (name, sizeof name, "/screen-%04u.png", count_);
  std::string path = dir_ + name;
  std::vector<uint8_t> rgb;
  compose_locked (rgb);
  if (!make_dirs (dir_) || !write_png (path, rgb, width_, height_)) {
    std::fprintf (
        stderr, "qovaplayer: cannot write snapshot \"%s\"\n", path.c_str ());
    return;
  }
  // Counted only after a successful write, so the files are numbered from 0000 without gaps: a
  // failed snapshot's number goes to the next one.
  count_++;
}

/* ---- Wav ---- */

Wav::~Wav () { close (); }

void
Wav::open (const std::string &path)
{
  // close takes mu_ itself and the mutex is not recursive, so it has to run before the lock below.
  close ();
  std::lock_guard<std::mutex> lk (mu_);
  path_ = path;
  failed_ = false;
}

// Rewrites the 44 header bytes in place and returns to the end of the sound. The caller holds mu_
// and file_ is open.
void
Wav::header_locked ()
{
  /* RIFF header of 16-bit PCM. */
  long end = std::ftell (file_);
  std::fseek (file_, 0, SEEK_SET);
  // Capped so that the RIFF size, 36 + data, still fits in 32 bits. The 36 are "WAVE" (4), the fmt
  // chunk (24) and the data chunk's own header (8).
  uint32_t data = uint32_t (std::min<uint64_t> (data_bytes_, 0xffffffffu - 36));
  std::fwrite ("RIFF", 1, 4, file_);
  put_le (file_, 36 + data, 4);
  std::fwrite ("WAVEfmt ", 1, 8, file_);
  put_le (file_, 16, 4);
  put_le (file_, 1, 2);
  put_le (file_, uint32_t (channels_), 2);
  put_le (file_, uint32_t (rate_), 4);
  put_le (file_, uint32_t (rate_ * channels_ * 2), 4);
  put_le (file_, uint32_t (channels_ * 2), 2);
  put_le (file_, 16, 2);
  std::fwrite ("data", 1, 4, file_);
  put_le (file_, data, 4);
  // For a new file end is 0, and writing the header already leaves the position at 44, where the
  // samples start.
  if (end > 44)
    std::fseek (file_, end, SEEK_SET);
  std::fflush (file_);
}

void
Wav::set_device (bool on)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (on && !device_)
    device_.reset (new SoundDevice ());
  if (on)
    device_->open ();
  else if (device_)
    device_->silence ();
  // device_on_ is true only once device_ exists; silence and write rely on this and do not check
  // the pointer.
  device_on_ = on;
}

void
Wav::silence ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (device_on_)
    device_->silence ();
}

void
Wav::write (const AVFrame *sound)
{
  std::lock_guard<std::mutex> lk (mu_);
  // Played before the checks on the file, so the device works without a path or after the file
  // could not be opened.
  if (device_on_)
    device_->play (sound);
  if (path_.empty () || failed_ || sound->nb_samples <= 0
      || sound->sample_rate <= 0 || sound->ch_layout.nb_channels <= 0)
    return;
  if (!file_) {
    file_ = std::fopen (path_.c_str (), "wb");
    if (!file_) {
      std::fprintf (stderr, "qovaplayer: cannot write \"%s\": %s\n",
          path_.c_str (), std::strerror (errno));
      // Keeps later sounds from retrying and printing the message again, until open clears it.
      failed_ = true;
      return;
    }
    /* The file keeps the first sound's rate and channels; later sound is
     * converted to them. */
    rate_ = sound->sample_rate;
    channels_ = std::min (sound->ch_layout.nb_channels, 8);
    data_bytes_ = 0;
    // Reserves the header's place with a data size of 0; update_header or close fills in the real
    // size.
    header_locked ();
  }
  // Rebuilt only when the incoming format, rate or channel count changes. After a failed setup
  // swr_ is null, so the next sound tries again.
  if (!swr_ || sound->format != in_format_ || sound->sample_rate != in_rate_
      || sound->ch_layout.nb_channels != in_channels_) {
    swr_free (&swr_);
    AVChannelLayout out_layout;
    av_channel_layout_default (&out_layout, channels_);
    if (swr_alloc_set_opts2 (&swr_, &out_layout, AV_SAMPLE_FMT_S16, rate_,
            const_cast<AVChannelLayout *> (&sound->ch_layout),
            AVSampleFormat (sound->format), sound->sample_rate, 0, nullptr)
            < 0
        || swr_init (swr_) < 0) {
      swr_free (&swr_);
      in_format_ = -1;
      return;
    }
    in_format_ = sound->format;
    in_rate_ = sound->sample_rate;
    in_channels_ = sound->ch_layout.nb_channels;
  }
  // An upper bound that includes samples the converter still holds: 1024 samples from 44100 to
  // 48000 Hz need room for about 1115. Only the n samples actually returned are written and
  // counted.
  int room = swr_get_out_samples (swr_, sound->nb_samples);
  if (room <= 0)
    return;
  buf_.resize (size_t (room) * channels_ * 2);
  uint8_t *out[1] = { buf_.data () };
  int n = swr_convert (swr_, out, room,
      const_cast<const uint8_t **> (sound->extended_data), sound->nb_samples);
  if (n > 0) {
    size_t bytes = size_t (n) * channels_ * 2;
    std::fwrite (buf_.data (), 1, bytes, file_);
    data_bytes_ += bytes;
  }
}

void
Wav::update_header ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (file_)
    header_locked ();
}

void
Wav::close ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (file_) {
    header_locked ();
    std::fclose (file_);
    file_ = nullptr;
  }
  // The converter is bound to this file's rate and channels. Were it kept, a next file with other
  // values could reuse it whenever the input looked the same.
  swr_free (&swr_);
  in_format_ = -1;
}

} // namespace detail
} // namespace qovasim
