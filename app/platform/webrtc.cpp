/*
 * Sorts a stream's tracks by kind and lets a renderer follow the frames of its source's first
 * video track, keeping the latest picture for painting.
 */
#include "app/platform/webrtc.h"

namespace veko::webrtc {

QList<TrackPtr> MediaStream::audioTracks() const {
  QList<TrackPtr> out;
  for (const auto& track : _tracks)
    if (track->kind() == QLatin1String("audio")) out.append(track);
  return out;
}

QList<TrackPtr> MediaStream::videoTracks() const {
  QList<TrackPtr> out;
  for (const auto& track : _tracks)
    if (track->kind() == QLatin1String("video")) out.append(track);
  return out;
}

QCoro::Task<void> MediaStream::addTrack(TrackPtr track) {
  _tracks.append(std::move(track));
  emit tracksChanged();
  co_return;
}

QCoro::Task<void> MediaStream::dispose() {
  _tracks.clear();
  co_return;
}

QCoro::Task<void> VideoRenderer::initialize() { co_return; }

void VideoRenderer::setSource(StreamPtr stream) {
  // Dropped first, so frames of the old track cannot overwrite the picture or the count of the new
  // source.
  QObject::disconnect(_frames);
  _source = std::move(stream);
  _pictures = 0;
  if (!_source) {
    _picture = QImage();
    emit pictureChanged();
    return;
  }
  const auto videos = _source->videoTracks();
  // The previous picture stays and no signal fires. The track is chosen only here, so one added
  // later needs another setSource.
  if (videos.isEmpty()) return;
  _frames = connect(videos.first().get(), &MediaStreamTrack::frame, this, [this](const QImage& picture) {
    _picture = picture;
    ++_pictures;
    emit pictureChanged();
  });
}

QCoro::Task<void> VideoRenderer::dispose() {
  setSource(nullptr);
  co_return;
}

}  // namespace veko::webrtc
