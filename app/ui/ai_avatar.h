#pragma once
// The round picture of an AI provider: the picture the user chose for it under the signed-in account,
// else the built-in picture of its vendor, else a sparkle on a tinted disc. Follows the session (the
// provider store and the account) on its own.
//
//   auto* avatar = new AiAvatar(session, provider.id, provider.vendor, /*radius=*/24);

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace veko {

class Session;

class AiAvatar : public QWidget {
  Q_OBJECT
 public:
  // The vendors that have a built-in picture.
  static const QStringList& builtInVendors();

  AiAvatar(Session* session, QString providerId, QString vendor, qreal radius, QWidget* parent = nullptr);

  // What is drawn now: the vendor whose picture is the base, and whether the custom picture shows.
  const QString& vendorShown() const { return _vendor; }
  bool showsBuiltIn() const { return !_base.isNull(); }
  bool showsCustom() const { return !_custom.isNull(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void load(const QString& key, const QString& imageId);

  QPointer<Session> _session;
  QString _providerId, _requestedVendor;
  qreal _radius;
  QString _vendor, _label;
  QImage _base, _custom;
  QString _customKey;  // scope ":" image id of the picture shown or loading; "" for none
};

}  // namespace veko
