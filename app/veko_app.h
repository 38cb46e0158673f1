#pragma once
#include <QWidget>

namespace veko {

// The root widget of the application. Chooses what the window shows by the session's state.
class VekoApp : public QWidget {
  Q_OBJECT
 public:
  explicit VekoApp(QWidget* parent = nullptr);
};

}  // namespace veko
