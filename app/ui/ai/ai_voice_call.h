#pragma once
// The page of a realtime voice conversation with an AI model: one call media as caller, audio only,
// whose offer the user's own provider answers over HTTPS. Neither the server nor the call controller
// takes part; the page only watches them to hang up when the account changes, locks or expires, or a
// person-to-person call begins. Its texts are kept here in Chinese and shown in the page's language.
//
//   spawn(navigator->push(new AiVoiceCall(session, provider, person, facts)));

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

#include "app/core/ai/ai_provider_store.h"

class QLabel;

namespace veko {

class AiVoiceClient;
class CallMedia;
class CallRoundButton;
class PersonAvatar;
class Session;
class ShellFacts;
class TimerHandle;

class AiVoiceCall : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kConnectLimit{35000};
  static inline const QString kConnectingText = QStringLiteral("正在连接 AI 语音…");
  static inline const QString kLiveText = QStringLiteral("AI 语音通话中");
  static inline const QString kFailedText = QStringLiteral("无法建立语音通话，请检查网络和麦克风权限");
  static inline const QString kTimedOutText = QStringLiteral("语音连接超时，请检查网络并重拨");
  // The connection dropped after it was up (the provider's peer gone or its media silent).
  static inline const QString kLostText = QStringLiteral("AI 语音连接已中断");
  static inline const QString kMuteText = QStringLiteral("静音");
  static inline const QString kUnmuteText = QStringLiteral("打开麦克风");
  static inline const QString kHangUpText = QStringLiteral("挂断");

  // `person`: the AI's record as the AI chat builds it ("id", "name", "avatarImageId").
  AiVoiceCall(Session* session, AiProvider provider, QVariantMap person, ShellFacts* facts = nullptr,
              QWidget* parent = nullptr);
  ~AiVoiceCall() override;

  CallMedia* media() const { return _media.get(); }
  AiVoiceClient* client() const { return _client.get(); }
  const std::optional<QString>& error() const { return _error; }
  bool hungUp() const { return _hungUp; }
  QString statusText() const;
  QLabel* statusLabel() const { return _status; }
  CallRoundButton* micButton() const { return _mic; }
  CallRoundButton* hangUpButton() const { return _hangUpButton; }

  // Ends the call and removes this page's own route (never a page above it).
  void hangUp();

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  static QCoro::Task<void> connectCall(QPointer<AiVoiceCall> self, std::shared_ptr<CallMedia> media,
                                       std::shared_ptr<AiVoiceClient> client, AiProvider provider);
  void accountCheck();
  // The account the page opened under is still signed in here, unlocked and not expired.
  bool accountHolds() const;
  void connectTimeUp();
  // Follows the media: an error or a connection that dropped ends the call at once.
  void mediaChanged();
  // The one way the call ends on this side with `text` shown, however the provider went (a refusal, a
  // time-out, a failure, its peer dropped, its media silent): the request is cut off and the microphone
  // let go before the page says so.
  void endWith(const QString& text);
  // Lets go of the provider and the microphone; every ending goes through here.
  void release();
  void refresh();

  Session* _session;
  AiProvider _provider;
  QVariantMap _person;
  std::shared_ptr<CallMedia> _media;
  std::shared_ptr<AiVoiceClient> _client;
  std::optional<QString> _error;
  bool _hungUp = false;
  std::unique_ptr<TimerHandle> _timer;
  // The media was connected once: from then on, not being connected is a lost connection.
  bool _wasConnected = false;
  // The provider's answer was set: the connection is being made or was made.
  bool _answered = false;
  QString _userId;

  PersonAvatar* _avatar;
  QLabel* _name;
  QLabel* _status;
  CallRoundButton* _mic;
  CallRoundButton* _hangUpButton;
};

}  // namespace veko
