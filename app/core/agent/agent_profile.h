#pragma once
// The account's local agent profile: the name and avatar the agent's answers carry in the transcript,
// and the persona, texts that guide the model's judgement and manner and go with every new prompt while
// enabled. Kept as one sealed ChatStore snapshot; saves run one after another.

#include "app/core/base/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace veko {

class ChatStore;

class AgentPersona {
 public:
  static constexpr int kIdentityBound = 120;
  static constexpr int kPrinciplesBound = 2000;
  static constexpr int kReasoningBound = 3000;
  static constexpr int kStyleBound = 1000;
  static constexpr int kReferencesBound = 2000;

  // The default: disabled, "custom", every text empty.
  AgentPersona() = default;

  // Validates a persona object and keeps its texts trimmed; ApiException (status 0) on failure.
  static AgentPersona fromJson(const QJsonObject& object);
  QJsonObject toJson() const;
  // What a prompt carries: the object without "enabled", references only for "public-figure"; none
  // while disabled.
  std::optional<QJsonObject> taskPayload() const;

  bool enabled() const { return _enabled; }
  const QString& kind() const { return _kind; }
  const QString& identity() const { return _identity; }
  const QString& principles() const { return _principles; }
  const QString& reasoning() const { return _reasoning; }
  const QString& style() const { return _style; }
  const QString& references() const { return _references; }

 private:
  bool _enabled = false;
  QString _kind = QStringLiteral("custom");
  QString _identity;
  QString _principles;
  QString _reasoning;
  QString _style;
  QString _references;
};

class AgentProfile : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kSnapshotKind = "agent-profile-v1";
  static const QString kDefaultName;

  AgentProfile(std::shared_ptr<ChatStore> store, QString accountScope, QObject* parent = nullptr);
  ~AgentProfile() override;

  // The trimmed name when it is 1..80 long untrimmed; else ApiException.
  static QString validateName(const QString& name);

  QCoro::Task<void> load();
  QString displayName() const;
  std::optional<QString> avatar() const;
  AgentPersona persona() const;

  QCoro::Task<void> savePresentation(std::optional<QString> avatar, QString displayName);
  QCoro::Task<void> savePersona(AgentPersona persona);
  // The persona payload for a new prompt, after every queued save.
  QCoro::Task<std::optional<QJsonObject>> taskPersona();

  void dispose();

 signals:
  void changed();

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace veko
