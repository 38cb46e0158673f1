#pragma once
// The only way to create an AI provider: pick a vendor preset (or a custom service), paste a key, let
// the server test it against the vendor and list its models, pick a model and save. Nothing is stored
// before the save; the check result is dropped as soon as the key, the address or the vendor changes.

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace veko {

class Session;

class AiAddProviderScreen : public QWidget {
  Q_OBJECT
 public:
  struct Preset {
    QString name;     // shown through tr
    QString baseUrl;  // put into the address field
  };
  static QList<Preset> presets();
  static inline const QString kCustomName = QStringLiteral("自定义服务");
  static constexpr int kChipLimit = 12;
  // How far into the checked key's list of models the page reads (for the one typed and the one preferred).
  static constexpr int kModelsRead = 1000;

  explicit AiAddProviderScreen(Session* session, QWidget* parent = nullptr);

  const QString& vendor() const { return _vendor; }
  bool busy() const { return _busy; }
  const std::optional<QJsonObject>& checkResult() const { return _check; }
  // The listed models the page offers (its chips).
  const QStringList& models() const { return _models; }
  // How many listed model names the checks read (for measuring, as a list's rowsMade).
  qint64 namesLookedAt() const { return _namesLookedAt; }

  void selectVendor(const QString& name);
  QCoro::Task<void> check();
  QCoro::Task<void> save();

  QLineEdit* keyField() const { return _key; }
  QLineEdit* baseUrlField() const { return _baseUrl; }
  QLineEdit* modelField() const { return _model; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void invalidate();
  void refresh();
  void retranslate();

  QPointer<Session> _session;
  QString _vendor;
  bool _realtime = false;
  bool _busy = false;
  std::optional<QJsonObject> _check;
  QString _warning;
  QStringList _models;
  qint64 _namesLookedAt = 0;

  QLabel *_heading, *_explanation, *_vendorLabel, *_baseLabel, *_keyLabel, *_modelLabel, *_connected;
  QComboBox* _vendorMenu;
  QLineEdit *_baseUrl, *_key, *_model;
  QPushButton *_checkButton, *_saveButton;
  QWidget* _spinner;
  QWidget* _result;
  QWidget* _warningHolder;
  QVBoxLayout* _warningLayout;
  QWidget* _chips;
  QWidget* _realtimeRow;
  QCheckBox* _realtimeSwitch;
};

}  // namespace veko
