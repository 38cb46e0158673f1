#pragma once
// The server-sent event grammar a streamed model answer is written in: lines end with CRLF, LF or a
// bare CR (a CRLF may be split between two reads); "data:" lines of one event join with LF; "event:"
// names the event; lines starting with ":" are comments; an empty line ends the event. Works on bytes,
// so a character split between two reads is whole again by the time an event's data is handed on.

#include <QByteArray>
#include <functional>

namespace veko::host {

class EventStreamReader {
 public:
  // The event's name ("message" when none was given) and its joined data.
  using Handler = std::function<void(const QByteArray& name, const QByteArray& data)>;

  explicit EventStreamReader(Handler handler) : _handler(std::move(handler)) {}

  void feed(const QByteArray& bytes);
  // The body ended: a last line or event left without its terminator is still handed on. An event
  // cut short cannot pass for a whole answer, since its data would not parse as JSON.
  void finish();
  // Characters of the unfinished line and event held so far.
  qsizetype buffered() const { return _line.size() + _data.size(); }

 private:
  void _lineEnded();
  void _dispatch();

  Handler _handler;
  QByteArray _line;
  QByteArray _data;
  QByteArray _name;
  bool _hasData = false;
  bool _afterCR = false;  // the last byte ended a line with CR: an LF right after belongs to it
  bool _started = false;  // a leading byte order mark has been looked for
};

}  // namespace veko::host
