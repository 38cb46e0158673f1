#pragma once
// Layout pieces many pages build with.
//
//   clearRows(rows);   // then add the new rows
#include <QWidget>

class QLayout;

namespace veko::ui {

// Takes every item out of `layout`. Its widgets are hidden at once and deleted later, since one of them
// may be the button whose click is running now.
void clearRows(QLayout* layout);

}  // namespace veko::ui
