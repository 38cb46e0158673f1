#pragma once
// What the AI chat shows: the selected conversation and its messages, and the reply of the running
// send as it streams in (reasoning, answer, phase), with the stream itself and the repaint timer that
// batches its deltas. Owned and written by the Session alone; screens read it as Session::aiChat().

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class AiStreamRequest;
class Clock;
class TimerHandle;

class AiChatState {
 public:
  static constexpr int kRepaintMs = 32;
  static constexpr qsizetype kTextLimit = 2000000;

  // `notify` tells the screens; deltas reach it at most once per repaint interval.
  AiChatState(Clock& clock, std::function<void()> notify);
  ~AiChatState();
  AiChatState(const AiChatState&) = delete;
  AiChatState& operator=(const AiChatState&) = delete;

  // ---- the selected conversation ----
  QList<QJsonObject> messages;
  std::optional<QString> conversationId;
  // A new conversation is being written (none selected yet).
  bool draft = false;

  // ---- the running reply ----
  bool sending = false;
  QString body, reasoning;
  std::optional<QString> phase, sendingProviderId, sendingVendor;
  // Whether a streamed reply runs now (it can be stopped).
  bool streaming() const { return _stream != nullptr; }

  // Starts a send with the provider it goes to; returns its number (see ownsSend).
  int beginSend(std::optional<QString> providerId, std::optional<QString> vendor);
  // True while `send` is the newest send (no newer one and no clearLive since).
  bool ownsSend(int send) const { return _sendRevision == send; }
  void setStream(std::shared_ptr<AiStreamRequest> stream) { _stream = std::move(stream); }
  // Applies one streamed frame of the running send (deltas, phase, result); throws on a bad frame.
  void applyFrame(const QJsonObject& frame, std::optional<QJsonObject>& result);
  // The send ended with its result: the live reply is gone (the messages hold it now).
  void finishSend();
  // The send failed or was stopped: the partial reply stays shown with its phase.
  void failSend(bool stopped);
  // Cancels the running stream; notifies when the reply was still streaming.
  void stop();
  // Drops the running reply without notifying.
  void clearLive();

 private:
  // Notifies at most once per repaint interval while deltas arrive.
  void notifyDelta();

  Clock& _clock;
  std::function<void()> _notify;
  std::shared_ptr<AiStreamRequest> _stream;
  std::unique_ptr<TimerHandle> _repaint;
  int _sendRevision = 0;
};

}  // namespace veko
