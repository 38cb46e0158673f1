#pragma once
// The look of an agent module on this computer: its round avatar, turning a picked picture into the
// small PNG text a module stores, and the dialog that gives an installed module a local name and
// avatar (or takes them away again).
//
//   auto* avatar = new AgentModuleAvatar(modules->displayName(m), modules->avatar(m), 52);
//   std::optional<QString> png = co_await pickModuleAvatar();          // none: the user cancelled
//   co_await customizeAgentModule(this, modules, module);              // completes when it closes

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

namespace veko {

class AgentModule;
class AgentModules;

// The first two user-perceived characters (grapheme clusters) of a name; "" for an empty name.
QString moduleInitials(const QString& name);

// A circle in the theme's primary-container colour, filled by the avatar picture when the text is a
// valid module avatar that decodes, else showing the name's initials. Hidden from screen readers:
// the name always stands beside it.
class AgentModuleAvatar : public QWidget {
  Q_OBJECT
 public:
  AgentModuleAvatar(const QString& name, const std::optional<QString>& avatar, qreal size, QWidget* parent = nullptr);

  void setName(const QString& name);
  void setAvatar(const std::optional<QString>& avatar);
  // True while the picture is drawn rather than the initials (the picture is decoded on a worker: it
  // shows once that is done).
  bool showsPicture() const { return !_picture.isNull(); }
  QString initials() const { return moduleInitials(_name); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _name;
  QImage _picture;
  qreal _size;
  // The avatar asked for last: a decode of an earlier one that ends after it is dropped.
  int _asked = 0;
};

// Where a picture comes from: the bytes of one picked image, nothing when the user cancelled; fails
// with the picker's ApiException (5 MiB limit, empty file).
using ModuleImagePicker = std::function<QCoro::Task<std::optional<QByteArray>>()>;
// The desktop's photo picker (pickPhotoBytes over the platform file dialog).
ModuleImagePicker systemModuleImagePicker();

// Turns encoded image bytes into avatar text: a 96 x 96 PNG of the centred square, Base64. Refuses
// sides above 8192 or more than 16,000,000 pixels from the header alone, before anything is decoded.
QString moduleAvatarFromImage(const QByteArray& bytes);

// Picks a picture and turns it into avatar text; none when the user cancelled.
QCoro::Task<std::optional<QString>> pickModuleAvatar(ModuleImagePicker picker = {});

// The dialog "模块头像与名称" for an installed module; completes when it closes. `picker` defaults to
// the system picker.
QCoro::Task<void> customizeAgentModule(QWidget* context, AgentModules* modules, AgentModule module,
                                       ModuleImagePicker picker = {});

}  // namespace veko
