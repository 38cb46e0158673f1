/*
 * Cuts arriving bytes into lines, builds events from the lines and hands each event with data to
 * the handler. The pieces given to feed may split anywhere: _line keeps an unfinished line between
 * calls, while _data, _name and _hasData keep an unfinished event. finish belongs after the last
 * feed, to flush what is left.
 */
#include "agent-runtime/host/host_event_stream.h"

#include <utility>

namespace veko::host {

void EventStreamReader::feed(const QByteArray& bytes) {
  qsizetype start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes.at(i);
    // With "a\r" in one call and "\nb" in the next, this LF is skipped; taken as a line end it
    // would add an empty line and close the event early.
    if (c == '\n' && _afterCR && i == start) {
      // The LF of a CRLF whose CR ended the line already.
      _afterCR = false;
      start = i + 1;
      continue;
    }
    _afterCR = false;
    if (c != '\n' && c != '\r') continue;
    _line += bytes.mid(start, i - start);
    start = i + 1;
    _afterCR = c == '\r';
    _lineEnded();
  }
  _line += bytes.mid(start);
}

void EventStreamReader::finish() {
  if (!_line.isEmpty()) _lineEnded();
  _afterCR = false;
  _dispatch();
}

void EventStreamReader::_lineEnded() {
  QByteArray line = std::exchange(_line, QByteArray());
  if (!_started) {
    _started = true;
    if (line.startsWith("\xEF\xBB\xBF")) line.remove(0, 3);
  }
  if (line.isEmpty()) {
    _dispatch();
    return;
  }
  if (line.startsWith(':')) return;
  const qsizetype colon = line.indexOf(':');
  const QByteArray field = colon < 0 ? line : line.left(colon);
  QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
  if (value.startsWith(' ')) value.remove(0, 1);
  if (field == "data") {
    if (_hasData) _data += '\n';
    _data += value;
    _hasData = true;
  } else if (field == "event") {
    _name = value;
  }
  // "id", "retry" and unknown fields mean nothing to a single model answer.
}

void EventStreamReader::_dispatch() {
  const QByteArray name = std::exchange(_name, QByteArray());
  // The name was cleared first, so an event without data can't pass its name on to the next one.
  if (!_hasData) return;
  _hasData = false;
  const QByteArray data = std::exchange(_data, QByteArray());
  _handler(name.isEmpty() ? QByteArrayLiteral("message") : name, data);
}

}  // namespace veko::host
