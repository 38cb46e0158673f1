// The WebRTC layer over GStreamer's webrtcbin. One pipeline per peer connection; the capture tracks are
// bins that the peer connection adds to its pipeline. GStreamer calls back on its own threads: those
// callbacks only touch GStreamer objects and thread-safe feeds, and hop to the Qt thread (checking that
// the connection is still open there) before anything of Qt sees the event. No GStreamer thread ever
// waits for the Qt thread.

#define GST_USE_UNSTABLE_API
#include "app/platform/webrtc.h"

#include "app/platform/ice_addresses.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>
#include <QUuid>
#include <atomic>
#include <mutex>

// GCC says it builds under ThreadSanitizer with a macro; Clang through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define VEKO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEKO_THREAD_SANITIZER 1
#endif
#endif

#if defined(VEKO_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

Q_LOGGING_CATEGORY(lcWebRtc, "veko.webrtc")

namespace veko::webrtc {

namespace {

std::atomic<int> g_sourcesAlive{0};
std::atomic<int> g_echoCancellersAlive{0};
std::atomic<int> g_receivedDecodedAlive{0};
std::atomic<int> g_receivedDroppedAlive{0};

// Qt's event queue and GStreamer order the hand-overs below with locks of their own (futexes inside Qt
// and GLib) that ThreadSanitizer cannot see. Under the sanitizer each hand-over declares its order at
// `token`: what one thread did before `orderedBefore` comes before what another does after `orderedAfter`.
// Nothing otherwise. Declared this way, the sanitizer still reports every touch of ours that does not go
// through a hand-over.
void orderedBefore([[maybe_unused]] const void* token) {
#if defined(VEKO_THREAD_SANITIZER)
  __tsan_release(const_cast<void*>(token));
#endif
}

void orderedAfter([[maybe_unused]] const void* token) {
#if defined(VEKO_THREAD_SANITIZER)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

// Work carried to the Qt thread through its event queue. The last write of ours to it is its move into
// Qt's slot object; the queue orders that before the work runs. Qt may destroy the slot object on either
// thread, after the work has run.
class Hop {
 public:
  explicit Hop(std::function<void()> work) : _work(std::move(work)) { orderedBefore(this); }
  Hop(Hop&& other) noexcept : _work(std::move(other._work)) { orderedBefore(this); }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  Hop& operator=(Hop&&) = delete;
  ~Hop() { orderedAfter(ran()); }
  void operator()() {
    orderedAfter(this);
    _work();
    orderedBefore(ran());
  }

 private:
  const void* ran() const { return reinterpret_cast<const char*>(this) + 1; }
  std::function<void()> _work;
};

// The user data of a GStreamer callback. GStreamer passes it to its threads after it is made, and calls
// the destroy notify once no callback can run any more.
template <typename T>
class Handed {
 public:
  static gpointer make(T value) {
    auto* held = new T(std::move(value));
    orderedBefore(held);
    return held;
  }
  // What one callback sees, for as long as it runs.
  class Use {
   public:
    explicit Use(gpointer data) : _held(static_cast<T*>(data)) { orderedAfter(_held); }
    ~Use() { orderedBefore(used(_held)); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    T& operator*() const { return *_held; }

   private:
    T* _held;
  };
  static void notify(gpointer data) {
    orderedAfter(used(data));
    delete static_cast<T*>(data);
  }
  static void closureNotify(gpointer data, GClosure*) { notify(data); }

 private:
  static const void* used(const void* held) { return static_cast<const char*>(held) + 1; }
};

void onQtThread(std::function<void()> work) {
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, Hop(std::move(work)), Qt::QueuedConnection);
}

// Marks a counted source that was closed for good before it went away.
constexpr const char* kSourceClosed = "veko-source-closed";

void countSource(GstElement* element) {
  ++g_sourcesAlive;
  g_object_weak_ref(
      G_OBJECT(element),
      [](gpointer, GObject* gone) {
        if (!g_object_get_data(gone, kSourceClosed)) --g_sourcesAlive;
      },
      nullptr);
}

// A source taken out of its track for good, once it was set to NULL: its device is let go then, though
// something may still hold the element itself for a while.
void sourceClosed(GstElement* element) {
  if (g_object_get_data(G_OBJECT(element), kSourceClosed)) return;
  g_object_set_data(G_OBJECT(element), kSourceClosed, GINT_TO_POINTER(1));
  --g_sourcesAlive;
}

// Counts a received stream while the element at the head of its branch lives.
void countReceivedStream(GstElement* head, bool decoded) {
  std::atomic<int>& alive = decoded ? g_receivedDecodedAlive : g_receivedDroppedAlive;
  ++alive;
  g_object_weak_ref(
      G_OBJECT(head), [](gpointer alive, GObject*) { --*static_cast<std::atomic<int>*>(alive); }, &alive);
}

GstElement* makeElement(const char* factory, const char* name = nullptr) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (!element) throw WebRtcError(std::string("GStreamer element missing: ") + factory);
  return element;
}

GstElement* fromFragment(const QString& fragment) {
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(fragment.toUtf8().constData(), TRUE, &error);
  if (!bin) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw WebRtcError("cannot build source: " + message);
  }
  if (error) g_error_free(error);
  return bin;
}

void setCaps(GstElement* capsfilter, const char* caps) {
  GstCaps* parsed = gst_caps_from_string(caps);
  g_object_set(capsfilter, "caps", parsed, nullptr);
  gst_caps_unref(parsed);
}

void linkOrThrow(std::initializer_list<GstElement*> chain) {
  GstElement* previous = nullptr;
  for (GstElement* element : chain) {
    if (previous && !gst_element_link(previous, element))
      throw WebRtcError(std::string("cannot link ") + GST_ELEMENT_NAME(previous) + " to " + GST_ELEMENT_NAME(element));
    previous = element;
  }
}

void addAll(GstBin* bin, std::initializer_list<GstElement*> elements) {
  for (GstElement* element : elements) gst_bin_add(bin, element);
}

// What a track hands across threads: the latest picture or the recent samples, filled by a streaming
// thread and read on the Qt thread.
struct Feed {
  std::mutex mutex;
  QImage latest;
  std::vector<float> ring;
  size_t ringEnd = 0;
  bool ringFull = false;
  std::atomic<bool> posted{false};
  QPointer<MediaStreamTrack> track;  // Qt thread only

  static constexpr size_t kRingSamples = 48000 * 2;

  void pushPicture(QImage picture) {
    {
      std::lock_guard lock(mutex);
      latest = std::move(picture);
    }
    if (posted.exchange(true)) return;
    std::weak_ptr<Feed> weak = self;
    onQtThread([weak] {
      auto feed = weak.lock();
      if (!feed) return;
      feed->posted = false;
      QImage picture;
      {
        std::lock_guard lock(feed->mutex);
        picture = feed->latest;
      }
      if (feed->track) emit feed->track->frame(picture);
    });
  }

  void pushSamples(const float* samples, size_t count) {
    std::lock_guard lock(mutex);
    if (ring.empty()) ring.assign(kRingSamples, 0.0f);
    for (size_t i = 0; i < count; ++i) {
      ring[ringEnd] = samples[i];
      ringEnd = (ringEnd + 1) % kRingSamples;
      if (ringEnd == 0) ringFull = true;
    }
  }

  std::vector<float> recent(int ms) {
    std::lock_guard lock(mutex);
    const size_t have = ringFull ? kRingSamples : ringEnd;
    const size_t want = std::min(have, static_cast<size_t>(std::max(0, ms)) * 48);
    std::vector<float> out(want);
    for (size_t i = 0; i < want; ++i) out[i] = ring[(ringEnd + kRingSamples - want + i) % kRingSamples];
    return out;
  }

  std::weak_ptr<Feed> self;
  static std::shared_ptr<Feed> make() {
    auto feed = std::make_shared<Feed>();
    feed->self = feed;
    return feed;
  }
};

GstFlowReturn onPicture(GstAppSink* sink, gpointer data) {
  Handed<std::shared_ptr<Feed>>::Use use(data);
  auto& feed = *use;
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    QImage view(map.data, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), QImage::Format_RGBX8888);
    feed->pushPicture(view.copy());
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The size a peer's pictures may have: a camera's of a video call and then some. A larger one would cost
// the decoder, the conversion and the call page many times an ordinary picture, for every frame.
constexpr int kMaxPeerPictureSide = 1920;
constexpr int kMaxPeerPicturePixels = 1920 * 1080;

// Lets a peer's encoded pictures on to the decoder only from a key frame of an allowed size on: a key
// frame names the size of it and of every picture after it.
struct PictureGate {
  bool open = false;
  bool reported = false;

  bool pass(GstBuffer* buffer) {
    guint8 head[10] = {};
    const gsize got = gst_buffer_extract(buffer, 0, head, sizeof head);
    if (got >= 1 && (head[0] & 1) == 0) {
      // A key frame: its start code, then the width and the height in 14 bits each.
      const bool framed = got == sizeof head && head[3] == 0x9d && head[4] == 0x01 && head[5] == 0x2a;
      const int width = (head[6] | head[7] << 8) & 0x3fff;
      const int height = (head[8] | head[9] << 8) & 0x3fff;
      open = framed && width > 0 && height > 0 && width <= kMaxPeerPictureSide && height <= kMaxPeerPictureSide &&
             width * height <= kMaxPeerPicturePixels;
      if (!open && !std::exchange(reported, true))
        qCWarning(lcWebRtc) << "the peer's pictures are larger than allowed:" << width << "x" << height;
    }
    return open;
  }
};

GstPadProbeReturn boundPictures(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Handed<PictureGate>::Use use(data);
  PictureGate& gate = *use;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    return gate.pass(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  GST_PAD_PROBE_INFO_DATA(info) = list;
  gst_buffer_list_foreach(
      list,
      [](GstBuffer** buffer, guint, gpointer gate) -> gboolean {
        if (!static_cast<PictureGate*>(gate)->pass(*buffer)) {
          gst_buffer_unref(*buffer);
          *buffer = nullptr;
        }
        return TRUE;
      },
      &gate);
  return GST_PAD_PROBE_OK;
}

GstFlowReturn onSamples(GstAppSink* sink, gpointer data) {
  Handed<std::shared_ptr<Feed>>::Use use(data);
  auto& feed = *use;
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    feed->pushSamples(reinterpret_cast<const float*>(map.data), map.size / sizeof(float));
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void attachFeed(GstElement* appsink, const std::shared_ptr<Feed>& feed, bool video) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = video ? onPicture : onSamples;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, Handed<std::shared_ptr<Feed>>::make(feed),
                             &Handed<std::shared_ptr<Feed>>::notify);
}

GstElement* pictureSink(const std::shared_ptr<Feed>& feed) {
  GstElement* sink = makeElement("appsink");
  // Not asynchronous: a sink joins a pipeline that is already playing, and one that waits for its first
  // picture (a far side whose pictures are all refused sends none) would hold the whole pipeline, its
  // sound included, in the pause it takes to wait.
  g_object_set(sink, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
  setCaps(sink, "video/x-raw,format=RGBx");
  attachFeed(sink, feed, true);
  return sink;
}

// The length of an encoded voice frame, and the one format a voice is in between the devices and the
// codec, both ways: what the echo canceller, its probe and the codec all take.
constexpr int kOpusFrameMs = 40;
constexpr const char* kVoiceCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";

// Makes a camera or microphone element; each one is counted while it lives.
using SourceMaker = std::function<GstElement*()>;

struct Devices {
  SourceMaker microphone;  // empty: none
  std::vector<SourceMaker> cameras;
  bool echoCancel = false;
};

// The echo canceller finds its probe by name when it starts, which is before any audio of the far side
// has arrived: each call makes its probe up front under a name of its own and hands the name to the
// canceller.
struct EchoProbe {
  QString name;
};

Devices findDevices(const GstOptions& options, bool wantAudio, bool wantVideo) {
  Devices devices;
  GstDeviceMonitor* monitor = nullptr;
  auto monitored = [&](const char* klass) {
    std::vector<SourceMaker> makers;
    if (!monitor) monitor = gst_device_monitor_new();
    guint filter = gst_device_monitor_add_filter(monitor, klass, nullptr);
    gst_device_monitor_start(monitor);
    GList* list = gst_device_monitor_get_devices(monitor);
    for (GList* item = list; item; item = item->next) {
      auto* device = GST_DEVICE(item->data);
      gst_object_ref(device);
      auto holder = std::shared_ptr<GstDevice>(device, [](GstDevice* d) { gst_object_unref(d); });
      makers.push_back([holder] { return gst_device_create_element(holder.get(), nullptr); });
    }
    g_list_free_full(list, gst_object_unref);
    gst_device_monitor_stop(monitor);
    gst_device_monitor_remove_filter(monitor, filter);
    return makers;
  };
  if (wantAudio) {
    if (!options.audioSource.isEmpty()) {
      const QString fragment = options.audioSource;
      devices.microphone = [fragment] { return fromFragment(fragment); };
    } else {
      auto found = monitored("Audio/Source");
      if (!found.empty()) devices.microphone = found.front();
      devices.echoCancel = true;
    }
    if (options.echoCancel) devices.echoCancel = *options.echoCancel;
  }
  if (wantVideo) {
    if (!options.cameras.isEmpty()) {
      for (const QString& fragment : options.cameras)
        devices.cameras.push_back([fragment] { return fromFragment(fragment); });
    } else {
      devices.cameras = monitored("Video/Source");
    }
  }
  if (monitor) gst_object_unref(monitor);
  return devices;
}

class GstLocalTrack final : public MediaStreamTrack {
 public:
  GstLocalTrack(QString kind, SourceMaker microphone, std::vector<SourceMaker> cameras, QString echoProbe,
                const CaptureConstraints& constraints, int payloadType)
      : _kind(std::move(kind)),
        _id(QUuid::createUuid().toString(QUuid::WithoutBraces)),
        _cameras(std::move(cameras)),
        _payloadType(payloadType) {
    _bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new(nullptr)));
    try {
      if (_kind == QLatin1String("audio"))
        buildAudio(std::move(microphone), echoProbe);
      else
        buildVideo(constraints);
    } catch (...) {
      gst_object_unref(_bin);
      throw;
    }
  }

  ~GstLocalTrack() override {
    halt();
    gst_object_unref(_bin);
  }

  GstElement* bin() const { return _bin; }

  int payloadType() const { return _payloadType; }

  // What the track sends, as webrtcbin matches it against a description's media lines.
  GstCaps* rtpCaps() const {
    const QString text =
        _kind == QLatin1String("audio")
            ? QStringLiteral(
                  "application/x-rtp,media=audio,encoding-name=OPUS,payload=%1,clock-rate=48000,"
                  "encoding-params=(string)2")
            : QStringLiteral("application/x-rtp,media=video,encoding-name=VP8,payload=%1,clock-rate=90000");
    return gst_caps_from_string(text.arg(_payloadType).toUtf8().constData());
  }

  // Sends under another payload number from the next packet on. The caps filter holds the number
  // downstream, so the payloader renegotiates to it.
  void usePayloadType(int payloadType) {
    if (payloadType == _payloadType || !_payloader || !_rtpCaps) return;
    _payloadType = payloadType;
    g_object_set(_payloader, "pt", static_cast<guint>(payloadType), nullptr);
    GstCaps* caps = rtpCaps();
    g_object_set(_rtpCaps, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }

  // Stops the source for good. Until the far side's description is set, the peer holds our data back,
  // so the source's thread may be waiting inside a push with its stream lock taken: the state change
  // would wait for it forever. Flushing what lies downstream first lets that push return.
  void halt() {
    if (GstPad* source = gst_element_get_static_pad(_bin, "src")) {
      if (GstPad* peer = gst_pad_get_peer(source)) {
        gst_pad_send_event(peer, gst_event_new_flush_start());
        gst_object_unref(peer);
      }
      gst_object_unref(source);
    }
    gst_element_set_locked_state(_bin, TRUE);
    gst_element_set_state(_bin, GST_STATE_NULL);
    _halted = true;
  }
  // Stopped for good: it sends nothing more, under any number.
  bool halted() const { return _halted; }

  QString id() const override { return _id; }
  QString kind() const override { return _kind; }
  bool enabled() const override { return _enabled; }

  // A microphone turned off sends silence (the far end keeps a live track). A camera turned off is
  // closed, its light with it, and the track sends nothing until it is turned on again and the camera
  // opens anew; a camera that will not open again leaves the track off.
  void setEnabled(bool enabled) override {
    if (_kind != QLatin1String("video")) {
      _enabled = enabled;
      if (_volume) g_object_set(_volume, "mute", !enabled, nullptr);
      return;
    }
    if (enabled == _enabled) return;
    if (!enabled) {
      closeCamera();
      _enabled = false;
      return;
    }
    try {
      openCamera();
    } catch (...) {
      // A camera chosen while off that will not open gives way to the one that last opened.
      if (_camera == _opened) throw;
      _camera = _opened;
      openCamera();
      _enabled = true;
      throw CameraSwitchError("the chosen camera cannot be opened; the previous one is back on");
    }
    _enabled = true;
  }

  QCoro::Task<void> stop() override {
    halt();
    co_return;
  }

  int cameras() const override { return _kind == QLatin1String("video") ? static_cast<int>(_cameras.size()) : 0; }

  // Moves to the next camera. A camera that will not open leaves the previous one in place (or none,
  // when that one will not open again either) and the failure goes to the caller; the call goes on. With
  // the camera off, the next camera is the one tried when it is turned on (and the previous one, should it
  // not open).
  QCoro::Task<void> switchCamera() override {
    if (_kind != QLatin1String("video") || _cameras.size() < 2) co_return;
    const size_t previous = _camera;
    _camera = (_camera + 1) % _cameras.size();
    if (!_enabled) co_return;
    closeCamera();
    try {
      openCamera();
    } catch (...) {
      _camera = previous;
      try {
        openCamera();
      } catch (const std::exception& e) {
        qCWarning(lcWebRtc) << "the previous camera does not open again either:" << e.what();
        _enabled = false;
      }
      throw;
    }
    co_return;
  }

 private:
  // Opens the current camera and feeds it into the track; throws when it cannot be opened or linked.
  void openCamera() {
    if (_source || _halted) return;
    GstElement* camera = _cameras[_camera]();
    if (!camera) throw WebRtcError("camera cannot be opened");
    countSource(camera);
    gst_bin_add(GST_BIN(_bin), camera);
    if (!gst_element_link(camera, _afterCamera)) {
      gst_element_set_state(camera, GST_STATE_NULL);
      sourceClosed(camera);
      gst_bin_remove(GST_BIN(_bin), camera);
      throw WebRtcError("camera cannot be linked");
    }
    _source = camera;
    if (!gst_element_sync_state_with_parent(camera)) {
      closeCamera();
      throw WebRtcError("camera cannot be started");
    }
    _opened = _camera;
  }

  // Closes the camera: the element goes, and with it the device.
  void closeCamera() {
    if (!_source) return;
    GstElement* camera = std::exchange(_source, nullptr);
    GstPad* pad = gst_element_get_static_pad(camera, "src");
    GstPad* peer = pad ? gst_pad_get_peer(pad) : nullptr;
    gst_element_set_locked_state(camera, TRUE);
    gst_element_set_state(camera, GST_STATE_NULL);
    if (peer) {
      gst_pad_unlink(pad, peer);
      gst_object_unref(peer);
    }
    if (pad) gst_object_unref(pad);
    sourceClosed(camera);
    gst_bin_remove(GST_BIN(_bin), camera);
  }

 private:
  void buildAudio(SourceMaker microphone, const QString& echoProbe) {
    _source = microphone();
    if (!_source) throw WebRtcError("microphone cannot be opened");
    countSource(_source);
    // A sound server's source wakes every 10 ms by default. One wake-up per encoded frame is the fewest
    // that adds no delay: the encoder cannot send a frame before its last sample has been captured.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(_source), "latency-time"))
      g_object_set(_source, "latency-time", static_cast<gint64>(kOpusFrameMs * 1000), nullptr);
    GstBin* bin = GST_BIN(_bin);
    gst_bin_add(bin, _source);
    // One conversion, straight after the source, into what both the echo canceller and the encoder take:
    // 48 kHz mono. A sound server asked for it converts on its side (usually nothing: most microphones
    // run at 48 kHz); otherwise a stereo microphone would be cancelled and encoded as two channels of
    // the same voice.
    GstElement* convert = makeElement("audioconvert");
    GstElement* resample = makeElement("audioresample");
    GstElement* rawCaps = makeElement("capsfilter");
    setCaps(rawCaps, kVoiceCaps);
    addAll(bin, {convert, resample, rawCaps});
    linkOrThrow({_source, convert, resample, rawCaps});
    GstElement* head = rawCaps;
    if (!echoProbe.isEmpty()) {
      if (GstElement* dsp = gst_element_factory_make("webrtcdsp", nullptr)) {
        g_object_set(dsp, "probe", echoProbe.toUtf8().constData(), nullptr);
        ++g_echoCancellersAlive;
        g_object_weak_ref(
            G_OBJECT(dsp), [](gpointer, GObject*) { --g_echoCancellersAlive; }, nullptr);
        gst_bin_add(bin, dsp);
        linkOrThrow({head, dsp});
        head = dsp;
      }
    }
    _volume = makeElement("volume");
    GstElement* encoder = makeElement("opusenc");
    // 40 ms frames instead of 20 halve the packets, and with them most of a voice call's processor time
    // (encryption, sending, receiving, the jitter buffer and the decoder each run once per packet), for
    // 20 ms more delay; browsers take any Opus frame length.
    gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", QByteArray::number(kOpusFrameMs).constData());
    GstElement* payloader = makeElement("rtpopuspay");
    GstElement* rtpCaps = makeElement("capsfilter");
    holdPayload(payloader, rtpCaps);
    addAll(bin, {_volume, encoder, payloader, rtpCaps});
    linkOrThrow({head, _volume, encoder, payloader, rtpCaps});
    ghost(rtpCaps);
  }

  void buildVideo(const CaptureConstraints& constraints) {
    if (_cameras.empty()) throw WebRtcError("no camera");
    _source = _cameras.front()();
    if (!_source) throw WebRtcError("camera cannot be opened");
    countSource(_source);
    GstBin* bin = GST_BIN(_bin);
    GstElement* convert = makeElement("videoconvert");
    GstElement* scale = makeElement("videoscale");
    GstElement* rate = makeElement("videorate");
    GstElement* rawCaps = makeElement("capsfilter");
    setCaps(rawCaps, QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1,pixel-aspect-ratio=1/1")
                         .arg(constraints.width)
                         .arg(constraints.height)
                         .arg(constraints.frameRate)
                         .toUtf8()
                         .constData());
    GstElement* tee = makeElement("tee");
    GstElement* previewQueue = makeElement("queue");
    GstElement* previewConvert = makeElement("videoconvert");
    _preview = Feed::make();
    GstElement* preview = pictureSink(_preview);
    GstElement* sendQueue = makeElement("queue");
    GstElement* encoder = makeElement("vp8enc");
    GstElement* payloader = makeElement("rtpvp8pay");
    GstElement* rtpCaps = makeElement("capsfilter");
    g_object_set(previewQueue, "leaky", 2, "max-size-buffers", 2u, nullptr);
    // Real-time deadline and a key frame at least every 2 s so that a receiver that lost packets
    // recovers without waiting for a request. One thread: at 640x480 a second one only spins waiting
    // for the first (most of a call's processor time went there).
    g_object_set(encoder, "deadline", static_cast<gint64>(1), "cpu-used", 16, "target-bitrate", 600000,
                 "keyframe-max-dist", 48, "threads", 1, "lag-in-frames", 0, "end-usage", 1, nullptr);
    holdPayload(payloader, rtpCaps);
    addAll(bin, {_source, convert, scale, rate, rawCaps, tee, previewQueue, previewConvert, preview, sendQueue, encoder,
                 payloader, rtpCaps});
    linkOrThrow({_source, convert, scale, rate, rawCaps, tee});
    _afterCamera = convert;
    linkOrThrow({tee, previewQueue, previewConvert, preview});
    linkOrThrow({tee, sendQueue, encoder, payloader, rtpCaps});
    ghost(rtpCaps);
    _preview->track = this;
  }

  void holdPayload(GstElement* payloader, GstElement* filter) {
    _payloader = payloader;
    _rtpCaps = filter;
    g_object_set(payloader, "pt", static_cast<guint>(_payloadType), nullptr);
    GstCaps* caps = rtpCaps();
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }

  void ghost(GstElement* last) {
    GstPad* pad = gst_element_get_static_pad(last, "src");
    gst_element_add_pad(_bin, gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);
  }

  QString _kind;
  QString _id;
  bool _enabled = true;
  GstElement* _bin = nullptr;
  GstElement* _source = nullptr;       // owned by the bin; none while the camera is off
  GstElement* _afterCamera = nullptr;  // what the camera feeds; owned by the bin
  GstElement* _volume = nullptr;       // owned by the bin
  GstElement* _payloader = nullptr;    // owned by the bin
  GstElement* _rtpCaps = nullptr;      // owned by the bin
  std::shared_ptr<Feed> _preview;
  std::vector<SourceMaker> _cameras;
  size_t _camera = 0;
  size_t _opened = 0;  // the camera that last opened: where a choice that will not open falls back
  int _payloadType;
  bool _halted = false;
};

class GstRemoteTrack final : public MediaStreamTrack {
 public:
  GstRemoteTrack(QString kind, QString id, std::shared_ptr<Feed> feed)
      : _kind(std::move(kind)), _id(std::move(id)), _feed(std::move(feed)) {
    _feed->track = this;
  }
  QString id() const override { return _id; }
  QString kind() const override { return _kind; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool enabled) override { _enabled = enabled; }
  QCoro::Task<void> stop() override { co_return; }
  QCoro::Task<void> switchCamera() override { co_return; }
  std::vector<float> recentSamples(int ms) const override { return _feed->recent(ms); }

 private:
  QString _kind;
  QString _id;
  bool _enabled = true;
  std::shared_ptr<Feed> _feed;
};

// One reply of webrtcbin's promises, carried to the Qt thread.
class GstReply : public QObject {
  Q_OBJECT
 public:
  ~GstReply() override {
    if (reply) gst_structure_free(reply);
  }
  void finish(GstStructure* structure, bool replied) {
    reply = structure;
    ok = replied;
    done = true;
    emit finished();
  }
  // The error webrtcbin put in the reply, if any.
  QString error() const {
    if (!ok) return QStringLiteral("no reply");
    if (!reply || !gst_structure_has_field(reply, "error")) return {};
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("error");
    if (error) g_error_free(error);
    return text;
  }

  bool done = false;
  bool ok = false;
  GstStructure* reply = nullptr;

 signals:
  void finished();
};

QCoro::Task<std::shared_ptr<GstReply>> withPromise(std::function<void(GstPromise*)> emitter) {
  auto reply = std::shared_ptr<GstReply>(new GstReply, [](GstReply* r) { r->deleteLater(); });
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto reply = *Handed<std::shared_ptr<GstReply>>::Use(data);
        const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
        const GstStructure* structure = gst_promise_get_reply(promise);
        GstStructure* copy = structure ? gst_structure_copy(structure) : nullptr;
        onQtThread([reply, copy, replied] { reply->finish(copy, replied); });
      },
      Handed<std::shared_ptr<GstReply>>::make(reply), &Handed<std::shared_ptr<GstReply>>::notify);
  emitter(promise);
  gst_promise_unref(promise);
  if (!reply->done) co_await qCoro(reply.get(), &GstReply::finished);
  co_return reply;
}

QStringList midsOf(const QString& sdp) {
  QStringList mids;
  if (sdp.isEmpty()) return mids;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK) return mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid");
    mids.append(mid ? QString::fromUtf8(mid) : QString());
  }
  gst_sdp_message_free(message);
  return mids;
}

// The payload number the first `kind` line of a description gives `encoding` ("OPUS/48000"), in the
// order of its formats; -1 when it offers none.
int payloadTypeOf(const QString& sdp, const char* kind, const QString& encoding) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK) return -1;
  int found = -1;
  for (guint i = 0; i < gst_sdp_message_medias_len(message) && found < 0; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), kind) != 0) continue;
    QHash<int, QString> names;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "rtpmap") != 0 || !attribute->value) continue;
      const QString value = QString::fromUtf8(attribute->value).trimmed();
      const int space = value.indexOf(QLatin1Char(' '));
      bool number = false;
      const int pt = value.left(space).toInt(&number);
      if (space > 0 && number) names.insert(pt, value.mid(space + 1).trimmed());
    }
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      bool number = false;
      const int pt = QString::fromUtf8(gst_sdp_media_get_format(media, f)).toInt(&number);
      if (number && pt >= 0 && pt <= 127 && names.value(pt).startsWith(encoding, Qt::CaseInsensitive)) {
        found = pt;
        break;
      }
    }
    break;  // one line of each kind: the first one carries our track
  }
  gst_sdp_message_free(message);
  return found;
}

// The description with every audio line that offers no Opus and every video line that offers no VP8 (or
// every video line, unless `takesVideo`) made inactive; unchanged when there is none. `playable` counts
// the lines left.
QString withUnplayableLinesInactive(const QString& sdp, int* playableLines, bool takesVideo) {
  *playableLines = 0;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK) {
    *playableLines = 1;  // webrtcbin's own text: nothing to judge
    return sdp;
  }
  bool changed = false;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
    const char* kind = gst_sdp_media_get_media(media);
    const char* encoding = g_strcmp0(kind, "audio") == 0   ? "OPUS/48000"
                           : g_strcmp0(kind, "video") == 0 ? "VP8/90000"
                                                           : nullptr;
    if (!encoding || gst_sdp_media_get_port(media) == 0) continue;
    bool playable = false;
    // A call without a camera of its own shows no picture: its video line carries nothing either way.
    const bool wanted = takesVideo || g_strcmp0(kind, "video") != 0;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media) && !playable && wanted; ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "rtpmap") != 0 || !attribute->value) continue;
      const QString value = QString::fromUtf8(attribute->value).trimmed();
      playable =
          value.mid(value.indexOf(QLatin1Char(' ')) + 1).startsWith(QLatin1String(encoding), Qt::CaseInsensitive);
    }
    if (playable) {
      ++*playableLines;
      continue;
    }
    for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
      const char* key = gst_sdp_media_get_attribute(media, a)->key;
      for (const char* direction : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
        if (g_strcmp0(key, direction) == 0) {
          gst_sdp_media_remove_attribute(media, a);
          break;
        }
      }
    }
    gst_sdp_media_add_attribute(media, "inactive", "");
    changed = true;
  }
  QString out = sdp;
  if (changed) {
    gchar* text = gst_sdp_message_as_text(message);
    out = QString::fromUtf8(text);
    g_free(text);
  }
  gst_sdp_message_free(message);
  return out;
}

QString stateName(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return QStringLiteral("new");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return QStringLiteral("connecting");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return QStringLiteral("connected");
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return QStringLiteral("disconnected");
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return QStringLiteral("failed");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return QStringLiteral("closed");
  }
  return QStringLiteral("new");
}

struct Counters {
  std::atomic<quint64> received{0};
};

// One fingerprint a description gives for its certificate: the hash function and the digest.
struct Fingerprint {
  QCryptographicHash::Algorithm algorithm;
  QByteArray digest;
};

// "sha-256 AB:CD:..." as a description writes it; none for a hash function we do not know.
std::optional<Fingerprint> parseFingerprint(const char* value) {
  if (!value) return std::nullopt;
  const QString text = QString::fromUtf8(value).trimmed();
  const int space = text.indexOf(QLatin1Char(' '));
  if (space <= 0) return std::nullopt;
  static const QHash<QString, QCryptographicHash::Algorithm> hashes{
      {QStringLiteral("sha-1"), QCryptographicHash::Sha1},     {QStringLiteral("sha-224"), QCryptographicHash::Sha224},
      {QStringLiteral("sha-256"), QCryptographicHash::Sha256}, {QStringLiteral("sha-384"), QCryptographicHash::Sha384},
      {QStringLiteral("sha-512"), QCryptographicHash::Sha512},
  };
  const auto hash = hashes.constFind(text.left(space).toLower());
  if (hash == hashes.constEnd()) return std::nullopt;
  QString hex = text.mid(space + 1).trimmed();
  hex.remove(QLatin1Char(':'));
  const QByteArray digest = QByteArray::fromHex(hex.toLatin1());
  if (digest.isEmpty() || digest.size() * 2 != hex.size()) return std::nullopt;
  return Fingerprint{*hash, digest};
}

// For every media line that carries media, the fingerprints that name the certificate of its transport:
// the line's own, else the session's. None when the description cannot be read.
std::optional<std::vector<std::vector<Fingerprint>>> describedFingerprints(const QString& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK) return std::nullopt;
  std::vector<Fingerprint> session;
  for (guint a = 0; a < gst_sdp_message_attributes_len(message); ++a) {
    const GstSDPAttribute* attribute = gst_sdp_message_get_attribute(message, a);
    if (g_strcmp0(attribute->key, "fingerprint") != 0) continue;
    if (auto fingerprint = parseFingerprint(attribute->value)) session.push_back(*fingerprint);
  }
  std::vector<std::vector<Fingerprint>> lines;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    if (gst_sdp_media_get_port(media) == 0) continue;
    std::vector<Fingerprint> own;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "fingerprint") != 0) continue;
      if (auto fingerprint = parseFingerprint(attribute->value)) own.push_back(*fingerprint);
    }
    lines.push_back(own.empty() ? session : own);
  }
  gst_sdp_message_free(message);
  return lines;
}

// The DER bytes of the first certificate of a PEM text.
QByteArray certificateDer(const char* pem) {
  if (!pem) return {};
  const QByteArray text(pem);
  static const QByteArray begin("-----BEGIN CERTIFICATE-----");
  static const QByteArray end("-----END CERTIFICATE-----");
  const qsizetype from = text.indexOf(begin);
  const qsizetype to = from < 0 ? -1 : text.indexOf(end, from);
  if (from < 0 || to < 0) return {};
  return QByteArray::fromBase64(text.mid(from + begin.size(), to - from - begin.size()).simplified().replace(' ', ""));
}

// Whether the certificate the far side showed in its DTLS handshake is the one its description names
// (the description came sealed, so it speaks for the person called; the network path does not). The
// description is written on the Qt thread, the certificate on the DTLS thread during the handshake;
// the streaming threads read only `state`, and no media passes either way until it is Verified.
struct Trust {
  enum State { Unknown, Verified, Refused };
  std::atomic<int> state{Unknown};

  void describe(std::vector<std::vector<Fingerprint>> lines) {
    std::lock_guard lock(_mutex);
    _described = std::move(lines);
  }
  void present(QByteArray der) {
    std::lock_guard lock(_mutex);
    _presented = std::move(der);
  }
  bool presented() {
    std::lock_guard lock(_mutex);
    return !_presented.isEmpty();
  }
  // Decides once both are known; true when the state changed. A refusal is final: no later description
  // makes a handshake with the wrong certificate trusted.
  bool settle() {
    std::lock_guard lock(_mutex);
    if (state.load() == Refused || !_described || _presented.isEmpty()) return false;
    bool matches = !_described->empty();
    for (const auto& line : *_described) {
      bool any = false;
      for (const Fingerprint& fingerprint : line)
        any = any || QCryptographicHash::hash(_presented, fingerprint.algorithm) == fingerprint.digest;
      matches = matches && any;
    }
    const int next = matches ? Verified : Refused;
    return state.exchange(next) != next;
  }

 private:
  std::mutex _mutex;
  std::optional<std::vector<std::vector<Fingerprint>>> _described;
  QByteArray _presented;
};

// What the probe on a received stream needs: the count the silence watch reads, and the trust.
struct Received {
  std::shared_ptr<Counters> counters;
  std::shared_ptr<Trust> trust;
};

class GstPeer final : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
 public:
  GstPeer(GstOptions options, QString echoProbe) : _options(std::move(options)), _echoProbeName(std::move(echoProbe)) {}

  ~GstPeer() override {
    teardown();
    if (_echoProbe) gst_object_unref(_echoProbe);
  }

  void build(const QStringList& iceUris) {
    // Made now, so that the microphone's canceller finds it when the pipeline starts; it joins the
    // pipeline with the received audio.
    if (!_echoProbeName.isEmpty()) {
      if (GstElement* probe = gst_element_factory_make("webrtcechoprobe", _echoProbeName.toUtf8().constData()))
        _echoProbe = GST_ELEMENT(gst_object_ref_sink(probe));
    }
    _pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    // Nobody reads the pipeline's messages (the connection's states come through webrtcbin), and each one
    // left queued would keep its element alive for the whole call: a camera turned off or switched away
    // from would stay open until the call ends.
    GstBus* bus = gst_element_get_bus(_pipeline);
    gst_bus_set_sync_handler(bus, &GstPeer::dropMessage, nullptr, nullptr);
    gst_object_unref(bus);
    _webrtc = makeElement("webrtcbin");
    gst_bin_add(GST_BIN(_pipeline), _webrtc);
    g_object_set(_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    for (const QString& uri : iceUris) {
      if (uri.startsWith(QLatin1String("stun://"))) {
        g_object_set(_webrtc, "stun-server", uri.toUtf8().constData(), nullptr);
      } else {
        gboolean added = FALSE;
        g_signal_emit_by_name(_webrtc, "add-turn-server", uri.toUtf8().constData(), &added);
        if (!added) qCWarning(lcWebRtc) << "a relay server was refused";
      }
    }
    GstObject* ice = nullptr;
    g_object_get(_webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
      // Calls go over UDP, directly or through a relay (which may itself be reached over TCP): ICE over
      // TCP would only make this computer open TCP connections to whatever ports the far side names.
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
      // A call never asks the network's router to open ports for it.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
            g_object_set(agent, "upnp", FALSE, nullptr);
          g_object_unref(agent);
        }
      }
      if (_options.loopbackOnly) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      }
      gst_object_unref(ice);
    }
    connect("on-ice-candidate", G_CALLBACK(&GstPeer::iceCandidate));
    connect("notify::connection-state", G_CALLBACK(&GstPeer::stateChanged));
    connect("pad-added", G_CALLBACK(&GstPeer::padAdded));
    // The certificate reaches us inside the handshake, before any key is made: the dtls decoder deep
    // inside webrtcbin announces it as its "peer-pem".
    _handlers.push_back(g_signal_connect_data(_webrtc, "deep-notify::peer-pem", G_CALLBACK(&GstPeer::peerCertificate),
                                              Handed<TrustWatch>::make(TrustWatch{_trust, weak_from_this()}),
                                              &Handed<TrustWatch>::closureNotify, GConnectFlags(0)));

    Clock& clock = _options.clock ? *_options.clock : Clock::system();
    std::weak_ptr<GstPeer> weak = weak_from_this();
    _watch = clock.periodic(std::chrono::milliseconds(500), [weak] {
      if (auto peer = weak.lock()) peer->watchSilence();
    });
  }

  QCoro::Task<void> addTrack(TrackPtr track, StreamPtr stream) override {
    Q_UNUSED(stream);
    auto local = std::dynamic_pointer_cast<GstLocalTrack>(track);
    if (!local || !_pipeline) throw WebRtcError("not a track of this layer");
    gst_bin_add(GST_BIN(_pipeline), local->bin());
    GstPad* sink = gst_element_request_pad_simple(_webrtc, "sink_%u");
    GstPad* source = gst_element_get_static_pad(local->bin(), "src");
    const bool linked = sink && source && gst_pad_link(source, sink) == GST_PAD_LINK_OK;
    if (source) gst_object_unref(source);
    if (!linked) {
      if (sink) gst_object_unref(sink);
      throw WebRtcError("track cannot be linked");
    }
    // Until this side knows the payload numbers (its own offer, or the far side's), the track's packets
    // stop short of webrtcbin: one held there would keep the stream busy, and a new number could not
    // reach webrtcbin before the answer is made. Its caps still pass, so webrtcbin knows the track's kind.
    GstPad* out = gst_element_get_static_pad(local->bin(), "src");
    const gulong gate =
        _numbered ? 0
                  : gst_pad_add_probe(out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                      &GstPeer::dropPackets, nullptr, nullptr);
    // Nothing of ours leaves before the far side proved it holds the certificate its description names.
    gst_pad_add_probe(out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &GstPeer::trustedOnly, Handed<std::shared_ptr<Trust>>::make(_trust),
                      &Handed<std::shared_ptr<Trust>>::notify);
    gst_object_unref(out);
    _tracks.push_back({local, sink, gate});
    if (local->kind() == QLatin1String("video")) _takesVideo = true;
    // Media flows from the first track on: webrtcbin knows a transceiver's kind and caps only once its
    // data arrives, and an answer needs them to pair the offer's lines with our tracks.
    if (_playing)
      gst_element_sync_state_with_parent(local->bin());
    else
      play();
    co_return;
  }

  QCoro::Task<SessionDescription> createOffer() override {
    openGates();
    return describe("create-offer", "offer");
  }
  // A line whose codecs we cannot play (an offer without Opus or without VP8) is answered inactive:
  // webrtcbin would answer it receive-only under the far side's codec, and the far side would send
  // media here that nothing decodes, with no error anywhere. The other lines of the call go on; with none
  // left the call could carry nothing, and it fails instead of connecting in silence.
  QCoro::Task<SessionDescription> createAnswer() override {
    SessionDescription answer = co_await describe("create-answer", "answer");
    int playable = 0;
    answer.sdp = withUnplayableLinesInactive(answer.sdp, &playable, _takesVideo.load());
    if (playable == 0) throw WebRtcError("the offer has no codec this side can play");
    co_return answer;
  }

  QCoro::Task<void> setLocalDescription(SessionDescription description) override {
    // Candidates may come before the promise does; their mid is looked up in this description.
    _localSdp = description.sdp;
    co_await apply("set-local-description", description);
  }

  QCoro::Task<void> setRemoteDescription(SessionDescription description) override {
    // Without a fingerprint for every line there is nothing to hold the handshake's certificate to.
    auto fingerprints = describedFingerprints(description.sdp);
    bool named = fingerprints && !fingerprints->empty();
    for (const auto& line : fingerprints.value_or(std::vector<std::vector<Fingerprint>>{}))
      named = named && !line.empty();
    if (!named) throw WebRtcError("the description names no certificate fingerprint");
    // The far side's candidates never make this computer connect to itself (see screenedCandidate).
    if (!_options.loopbackOnly) description.sdp = screenedDescription(description.sdp);
    play();
    if (description.type == QLatin1String("offer")) co_await takeOfferedPayloadTypes(description.sdp);
    openGates();
    co_await apply("set-remote-description", description);
    _remoteSdp = description.sdp;
    _trust->describe(std::move(*fingerprints));
    if (_trust->settle()) trustChanged(weak_from_this());
  }

  QCoro::Task<void> addCandidate(IceCandidate candidate) override {
    if (!_webrtc) throw WebRtcError("closed");
    int index = candidate.sdpMLineIndex.value_or(-1);
    // webrtcbin of this GStreamer takes only the line index: find it from the mid when it is missing.
    if (index < 0 && candidate.sdpMid) index = midsOf(_remoteSdp).indexOf(*candidate.sdpMid);
    if (index < 0) throw WebRtcError("candidate for an unknown media line");
    QString text = candidate.candidate;
    if (text.startsWith(QLatin1String("a="))) text.remove(0, 2);
    if (!_options.loopbackOnly) {
      // Left out, not refused: one unusable candidate says nothing about the others or the call.
      const std::optional<QString> screened = screenedCandidate(text, thisComputersAddresses());
      if (!screened) {
        qCInfo(lcWebRtc) << "a trickled candidate was left out";
        co_return;
      }
      text = *screened;
    }
    g_signal_emit_by_name(_webrtc, "add-ice-candidate", static_cast<guint>(index), text.toUtf8().constData());
    co_return;
  }

  QCoro::Task<void> close() override {
    _closed = true;
    teardown();
    co_return;
  }

  QCoro::Task<void> dispose() override {
    _closed = true;
    teardown();
    co_return;
  }

 private:
  void connect(const char* signal, GCallback callback) {
    _handlers.push_back(g_signal_connect_data(_webrtc, signal, callback,
                                              Handed<std::weak_ptr<GstPeer>>::make(weak_from_this()),
                                              &Handed<std::weak_ptr<GstPeer>>::closureNotify, GConnectFlags(0)));
  }

  void play() {
    if (_playing || !_pipeline) return;
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      throw WebRtcError("the media pipeline cannot start");
    _playing = true;
  }

  QCoro::Task<SessionDescription> describe(const char* action, const char* field) {
    if (!_webrtc) throw WebRtcError("closed");
    play();
    GstElement* webrtc = _webrtc;
    gst_object_ref(webrtc);
    std::function<void(GstPromise*)> emitter = [webrtc, action](GstPromise* promise) {
      g_signal_emit_by_name(webrtc, action, nullptr, promise);
    };
    auto reply = co_await withPromise(emitter);
    gst_object_unref(webrtc);
    const QString error = reply->error();
    if (!error.isEmpty()) throw WebRtcError(error.toStdString());
    GstWebRTCSessionDescription* description = nullptr;
    if (reply->reply)
      gst_structure_get(reply->reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (!description) throw WebRtcError(std::string("no ") + field);
    gchar* text = gst_sdp_message_as_text(description->sdp);
    SessionDescription out{QString::fromUtf8(field), QString::fromUtf8(text)};
    g_free(text);
    gst_webrtc_session_description_free(description);
    co_return out;
  }

  QCoro::Task<void> apply(const char* action, const SessionDescription& description) {
    if (!_webrtc) throw WebRtcError("closed");
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.toUtf8().constData(), &sdp) != GST_SDP_OK)
      throw WebRtcError("unreadable session description");
    const auto type =
        description.type == QLatin1String("offer") ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    GstWebRTCSessionDescription* native = gst_webrtc_session_description_new(type, sdp);
    GstElement* webrtc = _webrtc;
    gst_object_ref(webrtc);
    std::function<void(GstPromise*)> emitter = [webrtc, action, native](GstPromise* promise) {
      g_signal_emit_by_name(webrtc, action, native, promise);
    };
    auto reply = co_await withPromise(emitter);
    gst_webrtc_session_description_free(native);
    gst_object_unref(webrtc);
    const QString error = reply->error();
    if (!error.isEmpty()) throw WebRtcError(error.toStdString());
  }

  void teardown() {
    _watch.reset();
    if (!_pipeline) return;
    for (gulong handler : _handlers) g_signal_handler_disconnect(_webrtc, handler);
    _handlers.clear();
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    openGates();
    for (const auto& linked : _tracks) {
      if (auto local = linked.track.lock()) gst_bin_remove(GST_BIN(_pipeline), local->bin());
      gst_object_unref(linked.sink);
    }
    _tracks.clear();
    gst_object_unref(_pipeline);
    _pipeline = nullptr;
    _webrtc = nullptr;
  }

  // What the connection says, as far as the trust allows: "connected" only once the far side's
  // certificate was checked, and nothing but "failed" and "closed" after it was refused.
  void report(const QString& state) {
    if (_closed || !onConnectionState) return;
    const int trust = _trust->state.load();
    if (trust == Trust::Refused && state != QLatin1String("failed") && state != QLatin1String("closed")) return;
    if (state == QLatin1String("connected") && trust != Trust::Verified) {
      onConnectionState(QStringLiteral("connecting"));
      return;
    }
    onConnectionState(state);
  }

  // On the Qt thread, after the trust changed.
  static void trustChanged(std::weak_ptr<GstPeer> weak) {
    onQtThread([weak] {
      auto peer = weak.lock();
      if (!peer || peer->_closed) return;
      const int trust = peer->_trust->state.load();
      if (trust == Trust::Refused && !peer->_refusalReported) {
        peer->_refusalReported = true;
        qCWarning(lcWebRtc) << "the far side's certificate is not the one its description names: no media passes";
        if (peer->onPeerUnverified) peer->onPeerUnverified();
        peer->report(QStringLiteral("failed"));
      } else if (trust == Trust::Verified && peer->_state == QLatin1String("connected")) {
        peer->report(QStringLiteral("connected"));
      }
    });
  }

  // The far side's certificate read from webrtcbin's insides, for a handshake whose announcement came
  // before anyone listened; empty while there is none.
  QByteArray presentedCertificate() const {
    if (!_webrtc) return {};
    QByteArray found;
    GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(_webrtc));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
      switch (gst_iterator_next(iterator, &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "peer-pem")) {
            gchar* pem = nullptr;
            g_object_get(element, "peer-pem", &pem, nullptr);
            found = certificateDer(pem);
            g_free(pem);
            done = !found.isEmpty();
          }
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC:
          gst_iterator_resync(iterator);
          break;
        default:
          done = true;
          break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
    return found;
  }

  void checkPresented() {
    if (_trust->state.load() != Trust::Unknown || _trust->presented()) return;
    QByteArray der = presentedCertificate();
    if (der.isEmpty()) return;
    _trust->present(std::move(der));
    if (_trust->settle()) trustChanged(weak_from_this());
  }

  struct TrustWatch {
    std::shared_ptr<Trust> trust;
    std::weak_ptr<GstPeer> peer;
  };

  // On the DTLS thread, inside the handshake.
  static void peerCertificate(GstElement*, GstObject* source, GParamSpec*, gpointer data) {
    Handed<TrustWatch>::Use use(data);
    gchar* pem = nullptr;
    g_object_get(source, "peer-pem", &pem, nullptr);
    QByteArray der = certificateDer(pem);
    g_free(pem);
    if (der.isEmpty()) return;
    (*use).trust->present(std::move(der));
    if ((*use).trust->settle()) trustChanged((*use).peer);
  }

  static GstPadProbeReturn trustedOnly(GstPad*, GstPadProbeInfo*, gpointer data) {
    Handed<std::shared_ptr<Trust>>::Use use(data);
    return (*use)->state.load() == Trust::Verified ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }

  static GstPadProbeReturn dropPackets(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

  void openGates() {
    _numbered = true;
    for (auto& linked : _tracks) {
      if (!linked.gate) continue;
      if (auto local = linked.track.lock()) {
        GstPad* out = gst_element_get_static_pad(local->bin(), "src");
        gst_pad_remove_probe(out, linked.gate);
        gst_object_unref(out);
      }
      linked.gate = 0;
    }
  }

  // The payload number webrtcbin last saw on a track's pad; -1 before any.
  static int payloadAt(GstPad* sink) {
    GstCaps* caps = gst_pad_get_current_caps(sink);
    int payload = -1;
    if (caps && gst_caps_get_size(caps)) gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &payload);
    if (caps) gst_caps_unref(caps);
    return payload;
  }

  // An answer sends under the offer's payload numbers, which need not be ours: webrtcbin pairs an offered
  // line with a track only when the track's caps carry the offered number, and the far side decodes only
  // packets under it. Each track moves to the offered number before webrtcbin reads the offer; the
  // payloader sends the new caps with its next packet (the gate still drops the packet itself), and the
  // answer waits until webrtcbin has them.
  QCoro::Task<void> takeOfferedPayloadTypes(QString sdp) {
    struct Moved {
      std::shared_ptr<GstLocalTrack> track;
      GstPad* sink;
      int offered;
    };
    std::vector<Moved> moved;
    for (const auto& linked : _tracks) {
      auto local = linked.track.lock();
      if (!local) continue;
      const bool audio = local->kind() == QLatin1String("audio");
      const int offered = audio ? payloadTypeOf(sdp, "audio", QStringLiteral("OPUS/48000"))
                                : payloadTypeOf(sdp, "video", QStringLiteral("VP8/90000"));
      if (offered < 0 || offered == local->payloadType()) continue;
      qCInfo(lcWebRtc) << "the offer numbers" << local->kind() << "as" << offered;
      local->usePayloadType(offered);
      gst_object_ref(linked.sink);
      moved.push_back({local, linked.sink, offered});
    }
    auto pending = [&] {
      for (const auto& entry : moved) {
        if (payloadAt(entry.sink) != entry.offered) return true;
      }
      return false;
    };
    auto release = qScopeGuard([&] {
      for (const auto& entry : moved) gst_object_unref(entry.sink);
    });
    // A hang-up stops the tracks before it closes the connection: a stopped track sends no new caps,
    // and the wait would only hold the close.
    auto halted = [&] {
      for (const auto& entry : moved) {
        if (entry.track->halted()) return true;
      }
      return false;
    };
    QElapsedTimer waited;
    waited.start();
    // Real time, not the call's clock: this waits for the streaming threads, which run in real time.
    while (!_closed && pending() && !halted() && waited.elapsed() < kRenumberMs)
      co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    if (_closed || !pending()) co_return;
    if (halted()) throw WebRtcError("the call's tracks were stopped while the offer was taken");
    // A source that has stalled sends no packet, so its new caps never leave the payloader, and an answer
    // made now would leave the track's line unpaired (webrtcbin answers it receive-only, and the far side
    // never hears from us). The caps go to webrtcbin directly instead; the track's next packet carries
    // the same ones. They are pushed from one of GStreamer's own threads: a serialized event waits for
    // the stream lock of webrtcbin's pad, which a packet held inside webrtcbin (a line not yet paired)
    // may keep, and the Qt thread must never wait on that.
    for (const auto& entry : moved) {
      if (payloadAt(entry.sink) == entry.offered) continue;
      qCWarning(lcWebRtc) << "a" << entry.track->kind()
                          << "track sent nothing in time: its caps go to webrtcbin directly";
      GstCaps* caps = entry.track->rtpCaps();
      gst_element_call_async(
          entry.track->bin(),
          [](GstElement* bin, gpointer data) {
            auto* caps = static_cast<GstCaps*>(data);
            GstPad* out = gst_element_get_static_pad(bin, "src");
            // A source that has not started yet has not opened its stream either; caps come after that.
            if (GstEvent* started = gst_pad_get_sticky_event(out, GST_EVENT_STREAM_START, 0)) {
              gst_event_unref(started);
            } else {
              gchar* stream = gst_pad_create_stream_id(out, bin, nullptr);
              gst_pad_push_event(out, gst_event_new_stream_start(stream));
              g_free(stream);
            }
            gst_pad_push_event(out, gst_event_new_caps(caps));
            gst_object_unref(out);
          },
          caps, [](gpointer data) { gst_caps_unref(static_cast<GstCaps*>(data)); });
    }
    waited.restart();
    while (!_closed && pending() && !halted() && waited.elapsed() < kRenumberMs)
      co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    if (_closed) co_return;
    if (pending() && halted()) throw WebRtcError("the call's tracks were stopped while the offer was taken");
    // Refused only by a track that has ended: an answer would promise media under a number it cannot
    // send, so the call gets a clear failure instead of a silent line.
    if (pending()) throw WebRtcError("a track cannot send under the offered payload number");
  }

  // Reported "disconnected" while connected and nothing arrives; "connected" again when it resumes.
  void watchSilence() {
    if (_closed || _state != QLatin1String("connected")) return;
    checkPresented();
    Clock& clock = _options.clock ? *_options.clock : Clock::system();
    const quint64 received = _counters->received.load();
    if (received != _lastReceived) {
      _lastReceived = received;
      _lastProgressMs = clock.elapsedMs();
      if (_silent) {
        _silent = false;
        report(QStringLiteral("connected"));
      }
    } else if (!_silent && clock.elapsedMs() - _lastProgressMs >= _options.silenceLimit.count()) {
      _silent = true;
      qCInfo(lcWebRtc) << "no media from the peer: reported disconnected";
      report(QStringLiteral("disconnected"));
    }
  }

  static std::shared_ptr<GstPeer> peerOf(gpointer data) { return (*Handed<std::weak_ptr<GstPeer>>::Use(data)).lock(); }

  static GstBusSyncReply dropMessage(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      qCDebug(lcWebRtc) << "pipeline error:" << (error ? error->message : "unknown");
      if (error) g_error_free(error);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  static void iceCandidate(GstElement*, guint index, gchar* candidate, gpointer data) {
    std::weak_ptr<GstPeer> weak = *Handed<std::weak_ptr<GstPeer>>::Use(data);
    QString text = QString::fromUtf8(candidate);
    onQtThread([weak, index, text] {
      auto peer = weak.lock();
      if (!peer || peer->_closed || !peer->onIceCandidate) return;
      IceCandidate out{text, std::nullopt, static_cast<int>(index)};
      const QStringList mids = midsOf(peer->_localSdp);
      if (static_cast<int>(index) < mids.size() && !mids[index].isEmpty()) out.sdpMid = mids[index];
      peer->onIceCandidate(out);
    });
  }

  static void stateChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    std::weak_ptr<GstPeer> weak = *Handed<std::weak_ptr<GstPeer>>::Use(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    const QString name = stateName(state);
    onQtThread([weak, name] {
      auto peer = weak.lock();
      if (!peer || peer->_closed) return;
      peer->_state = name;
      peer->_silent = false;
      if (name == QLatin1String("connected")) {
        Clock& clock = peer->_options.clock ? *peer->_options.clock : Clock::system();
        peer->_lastProgressMs = clock.elapsedMs();
        peer->_lastReceived = peer->_counters->received.load();
        peer->checkPresented();
      }
      peer->report(name);
    });
  }

  static GstPadProbeReturn countReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
    Handed<Received>::Use use(data);
    if ((*use).trust->state.load() != Trust::Verified) return GST_PAD_PROBE_DROP;
    ++(*use).counters->received;
    return GST_PAD_PROBE_OK;
  }

  // A received stream: decode it on this streaming thread, then let the Qt thread know of the track.
  static void padAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto peer = peerOf(data);
    if (!peer) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const gchar* media =
        caps && gst_caps_get_size(caps) ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media") : nullptr;
    const QString kind = media ? QString::fromUtf8(media) : QString();
    if (caps) gst_caps_unref(caps);
    if (kind != QLatin1String("audio") && kind != QLatin1String("video")) return;

    GstBin* pipeline = GST_BIN(GST_ELEMENT_PARENT(webrtc));
    // A call plays one voice and shows one picture, the first of each kind to arrive; a voice call shows
    // none. Whatever else the far side sends (a description may hold eight lines, each a stream of the
    // largest picture allowed) is dropped before any decoder, so the work of a call stays that of one
    // stream of each kind however many it is offered.
    const bool video = kind == QLatin1String("video");
    const bool decoded =
        video ? peer->_takesVideo.load() && !peer->_decodingVideo.exchange(true) : !peer->_decodingAudio.exchange(true);
    if (!decoded) {
      GstElement* drop = makeElement("fakesink");
      g_object_set(drop, "sync", FALSE, "async", FALSE, nullptr);
      countReceivedStream(drop, false);
      gst_bin_add(pipeline, drop);
      gst_element_sync_state_with_parent(drop);
      GstPad* sink = gst_element_get_static_pad(drop, "sink");
      gst_pad_link(pad, sink);
      gst_object_unref(sink);
      return;
    }
    auto feed = Feed::make();
    std::vector<GstElement*> chain;
    // No queue of our own: the jitter buffer already pushes from a thread of its own, and another hop
    // would add a wake-up per packet.
    try {
      if (kind == QLatin1String("audio")) {
        chain.push_back(makeElement("rtpopusdepay"));
        chain.push_back(makeElement("opusdec"));
        // Decoded straight to the one voice format the canceller's probe reads: a call carries one voice,
        // and a second channel would only be decoded to be mixed down again.
        GstElement* decoded = makeElement("capsfilter");
        setCaps(decoded, kVoiceCaps);
        chain.push_back(decoded);
        if (GstElement* probe = std::exchange(peer->_echoProbe, nullptr)) {
          // The pipeline takes over the reference this peer held.
          chain.push_back(probe);
          gst_object_unref(probe);
        }
        chain.push_back(makeElement("audioconvert"));
        chain.push_back(makeElement("audioresample"));
        if (peer->_options.tapReceivedAudio) {
          GstElement* sink = makeElement("appsink");
          g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
          setCaps(sink, "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved");
          attachFeed(sink, feed, false);
          chain.push_back(sink);
        } else {
          chain.push_back(makeElement("autoaudiosink"));
        }
      } else {
        GstElement* depay = makeElement("rtpvp8depay");
        chain.push_back(depay);
        // Refused before the decoder sizes its pictures after the far side's word.
        GstPad* frames = gst_element_get_static_pad(depay, "src");
        gst_pad_add_probe(frames, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &boundPictures, Handed<PictureGate>::make(PictureGate{}), &Handed<PictureGate>::notify);
        gst_object_unref(frames);
        // One thread, as for the encoder: the decoder's helper threads spin while they wait.
        GstElement* decoder = makeElement("vp8dec");
        g_object_set(decoder, "threads", 1u, nullptr);
        chain.push_back(decoder);
        chain.push_back(makeElement("videoconvert"));
        chain.push_back(pictureSink(feed));
      }
    } catch (const WebRtcError& error) {
      for (GstElement* element : chain) gst_object_unref(gst_object_ref_sink(element));
      qCWarning(lcWebRtc) << "received media cannot be played:" << error.what();
      return;
    }
    countReceivedStream(chain.front(), true);
    for (GstElement* element : chain) gst_bin_add(pipeline, element);
    for (size_t i = 1; i < chain.size(); ++i) gst_element_link(chain[i - 1], chain[i]);
    for (GstElement* element : chain) gst_element_sync_state_with_parent(element);
    // Before the link: not one packet reaches a decoder unless the far side's certificate was checked.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstPeer::countReceived,
                      Handed<Received>::make(Received{peer->_counters, peer->_trust}), &Handed<Received>::notify);
    GstPad* sink = gst_element_get_static_pad(chain.front(), "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);

    std::weak_ptr<GstPeer> weak = peer;
    const QString id = QStringLiteral("%1-%2").arg(kind, QString::fromUtf8(GST_PAD_NAME(pad)));
    onQtThread([weak, kind, id, feed] {
      auto peer = weak.lock();
      if (!peer || peer->_closed) return;
      auto track = std::make_shared<GstRemoteTrack>(kind, id, feed);
      peer->_remoteTracks.push_back(track);
      if (peer->onTrack) peer->onTrack(TrackEvent{track, {}});
    });
  }

  GstOptions _options;
  QString _echoProbeName;
  GstElement* _echoProbe = nullptr;  // ours until the received audio takes it into the pipeline
  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;  // owned by the pipeline
  std::vector<gulong> _handlers;
  struct LinkedTrack {
    std::weak_ptr<GstLocalTrack> track;
    GstPad* sink;  // webrtcbin's pad for it; a reference of ours
    gulong gate;   // the probe that drops its packets until the numbers are known; 0 once open
  };
  static constexpr int kRenumberMs = 2000;
  std::vector<LinkedTrack> _tracks;
  bool _numbered = false;  // the payload numbers are settled: packets go to webrtcbin
  std::vector<std::shared_ptr<GstRemoteTrack>> _remoteTracks;
  bool _playing = false;
  bool _closed = false;
  QString _localSdp;
  QString _remoteSdp;
  QString _state = QStringLiteral("new");
  std::shared_ptr<Counters> _counters = std::make_shared<Counters>();
  std::shared_ptr<Trust> _trust = std::make_shared<Trust>();
  bool _refusalReported = false;
  std::unique_ptr<TimerHandle> _watch;
  quint64 _lastReceived = 0;
  qint64 _lastProgressMs = 0;
  bool _silent = false;
  // A camera of this side's was added: a video call, whose peer's pictures are shown. Read by the
  // streaming thread that adds the received streams.
  std::atomic<bool> _takesVideo{false};
  // A received stream of that kind is being decoded: any later one is dropped. Set by the streaming
  // threads that add the received streams.
  std::atomic<bool> _decodingVideo{false};
  std::atomic<bool> _decodingAudio{false};
};

class GstWebRtc final : public WebRtc {
 public:
  explicit GstWebRtc(GstOptions options) : _options(std::move(options)) {}

  RendererPtr createRenderer() override { return std::make_shared<VideoRenderer>(); }

  QCoro::Task<StreamPtr> getUserMedia(CaptureConstraints constraints) override {
    Devices devices = findDevices(_options, constraints.audio, constraints.video);
    _echoProbe = devices.echoCancel && constraints.audio
                     ? QStringLiteral("veko-echo-") + QUuid::createUuid().toString(QUuid::WithoutBraces)
                     : QString();
    auto stream = std::make_shared<MediaStream>(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (constraints.audio && devices.microphone) {
      TrackPtr audio =
          std::make_shared<GstLocalTrack>(QStringLiteral("audio"), devices.microphone, std::vector<SourceMaker>{},
                                          _echoProbe, constraints, _options.audioPayloadType);
      co_await stream->addTrack(audio);
    }
    if (constraints.video && !devices.cameras.empty()) {
      TrackPtr video = std::make_shared<GstLocalTrack>(QStringLiteral("video"), SourceMaker{}, devices.cameras,
                                                       QString(), constraints, _options.videoPayloadType);
      co_await stream->addTrack(video);
    }
    co_return stream;
  }

  // A desktop has one output: the flag changes nothing here, and the call offers no such switch.
  bool routesSpeakerphone() const override { return false; }
  QCoro::Task<void> setSpeakerphone(bool on) override {
    _speakerphone = on;
    co_return;
  }

  QCoro::Task<StreamPtr> createLocalMediaStream(QString label) override {
    co_return std::make_shared<MediaStream>(label);
  }

  QCoro::Task<PeerConfiguration> settleConfiguration(PeerConfiguration configuration) override {
    if (!configuration.settledIceServers) {
      configuration.settledIceServers = co_await screenedIceUris(configuration.iceServers, _options.loopbackOnly,
                                                                 _options.lookUpHost, _options.clock);
    }
    co_return configuration;
  }

  QCoro::Task<PeerPtr> createPeerConnection(PeerConfiguration configuration) override {
    const PeerConfiguration settled = co_await settleConfiguration(std::move(configuration));
    const QStringList iceUris = *settled.settledIceServers;
    auto peer = std::make_shared<GstPeer>(_options, _echoProbe);
    peer->build(iceUris);
    co_return peer;
  }

 private:
  GstOptions _options;
  QString _echoProbe;  // the name the last capture's canceller looks for
  bool _speakerphone = false;
};

}  // namespace

std::shared_ptr<WebRtc> createGstWebRtc(GstOptions options) {
  static const bool ready = [] {
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    if (error) {
      qCWarning(lcWebRtc) << "GStreamer cannot start:" << error->message;
      g_error_free(error);
    }
    return ok;
  }();
  if (!ready) throw WebRtcError("GStreamer cannot start");
  for (const char* name :
       {"webrtcbin", "opusenc", "opusdec", "vp8enc", "vp8dec", "rtpopuspay", "rtpvp8pay", "nicesrc"}) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) throw WebRtcError(std::string("GStreamer element missing: ") + name);
    gst_object_unref(factory);
  }
  return std::make_shared<GstWebRtc>(std::move(options));
}

int gstCaptureSourcesAlive() { return g_sourcesAlive.load(); }

int gstEchoCancellersAlive() { return g_echoCancellersAlive.load(); }

int gstReceivedStreamsDecoded() { return g_receivedDecodedAlive.load(); }

int gstReceivedStreamsDropped() { return g_receivedDroppedAlive.load(); }

}  // namespace veko::webrtc

#include "webrtc_gstreamer.moc"
