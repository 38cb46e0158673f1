/*
 * Keeps the live part of an AI reply. beginSend empties the buffers and hands out a send number,
 * applyFrame adds what the stream brings, and finishSend or failSend ends the reply. A caller that
 * resumes late can compare its number through ownsSend, because a newer send or clearLive has
 * raised it. Text and phase change at once, while the notification for a delta waits for the
 * repaint timer.
 */
#include "app/core/session/ai_chat_state.h"

#include "app/core/ai/ai_stream_request.h"
#include "app/core/backend/api.h"
#include "app/platform/clock.h"

#include <utility>

namespace veko {

AiChatState::AiChatState(Clock& clock, std::function<void()> notify) : _clock(clock), _notify(std::move(notify)) {}

AiChatState::~AiChatState() = default;

int AiChatState::beginSend(std::optional<QString> providerId, std::optional<QString> vendor) {
  const int send = ++_sendRevision;
  reasoning.clear();
  body.clear();
  phase = utf8Text("waiting");
  sendingProviderId = std::move(providerId);
  sendingVendor = std::move(vendor);
  sending = true;
  return send;
}

void AiChatState::clearLive() {
  ++_sendRevision;
  // The member is emptied before cancel runs, so code reached from cancel already sees streaming()
  // as false.
  if (_stream) std::exchange(_stream, nullptr)->cancel();
  sending = false;
  _repaint.reset();
  reasoning.clear();
  body.clear();
  sendingVendor.reset();
  sendingProviderId.reset();
  phase.reset();
}

void AiChatState::notifyDelta() {
  // A pending timer covers this delta too: deltas at 0, 10 and 20 ms give one notification at 32
  // ms.
  if (_repaint) return;
  _repaint = _clock.singleShot(std::chrono::milliseconds(kRepaintMs), [this] {
    _repaint.reset();
    _notify();
  });
}

void AiChatState::applyFrame(const QJsonObject& frame, std::optional<QJsonObject>& result) {
  const QString type = frame.value(QLatin1String("type")).toString();
  const bool isReasoning = type == QLatin1String("reasoning");
  if (isReasoning || type == QLatin1String("content")) {
    const QJsonValue delta = frame.value(QLatin1String("delta"));
    if (!delta.isString()) throw ApiException(utf8Text("AI 流式响应格式不正确或内容过大"), 0);
    const QString text = delta.toString();
    // The limit covers both buffers together and is tested before appending: with 1999990 units
    // held, 10 more pass and 11 throw, leaving the buffers as they were.
    if (body.size() + reasoning.size() + text.size() > kTextLimit) {
      throw ApiException(utf8Text("AI 流式响应格式不正确或内容过大"), 0);
    }
    // Appending in place keeps the cost of a delta to its own length (the buffers grow geometrically).
    if (isReasoning) {
      reasoning.append(text);
      // Reasoning that arrives after answer text does not turn the phase back.
      if (body.isEmpty()) phase = utf8Text("thinking");
    } else {
      body.append(text);
      phase = utf8Text("answering");
    }
    notifyDelta();
    return;
  }
  if (type == QLatin1String("done")) {
    if (!frame.value(QLatin1String("conversationId")).isString() || !frame.value(QLatin1String("messages")).isArray() ||
        !frame.value(QLatin1String("conversations")).isArray() || !frame.value(QLatin1String("answer")).isString()) {
      throw ApiException(utf8Text("AI 未返回完整结果，请重新打开会话查看"), 0);
    }
    result = frame;
  }
}

void AiChatState::finishSend() {
  sending = false;
  _repaint.reset();
  _stream.reset();
  phase.reset();
  reasoning.clear();
  body.clear();
}

void AiChatState::failSend(bool stopped) {
  sending = false;
  _repaint.reset();
  _stream.reset();
  phase = stopped ? utf8Text("stopped") : utf8Text("error");
}

void AiChatState::stop() {
  if (!_stream) return;
  // The local copy keeps the request alive if cancelling leads to a reset of _stream; in that case
  // the test below leaves the phase alone.
  const std::shared_ptr<AiStreamRequest> stream = _stream;
  stream->cancel();
  if (_stream) {
    phase = utf8Text("stopped");
    _notify();
  }
}

}  // namespace veko
