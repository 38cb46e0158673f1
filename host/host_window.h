#pragma once
#include <QWidget>

namespace veko::host {

inline constexpr int kWindowX = 10;
inline constexpr int kWindowY = 10;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 860;
inline constexpr int kMinimumWidth = 800;
inline constexpr int kMinimumHeight = 600;

// The top-level window. It stays hidden until the application reports its first frame.
class HostWindow final : public QWidget {
  Q_OBJECT
 public:
  HostWindow();
  QWidget* viewContainer() const { return _view; }

 private:
  QWidget* _view;
};

}  // namespace veko::host
