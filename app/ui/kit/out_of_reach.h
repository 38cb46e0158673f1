#pragma once
// Takes a part of the window out of reach of screen readers and every other accessibility client, while
// the widgets themselves stay alive (a page keeps its place and its state underneath a cover).
//
// Hiding a widget is not enough: Qt still describes hidden widgets, marked only "invisible", and a
// client may ask for any object it once saw, or guess, by its number. So while a widget is out of reach:
// - the parent's description no longer lists it among its children;
// - every description Qt kept of it or of anything under it (windows it opened included) is dropped,
//   and any new one says nothing: no name, no text, no value, no children;
// Putting it back drops those empty descriptions again, so the real ones return on the next question.
//
//   ui::setOutOfReach(routes, locked);   // whenever the cover goes up or down

class QObject;
class QWidget;

namespace veko::ui {

void setOutOfReach(QWidget* widget, bool out);

// Whether `object` lies in (or is) a widget that is out of reach, following the parents of windows too.
bool isOutOfReach(const QObject* object);

}  // namespace veko::ui
