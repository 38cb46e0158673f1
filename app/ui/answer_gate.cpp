#include "app/ui/answer_gate.h"

#include "app/core/session/session.h"

namespace veko {

AnswerGate::AnswerGate(const Session* session) : _session(session) {}

AnswerGate::Ticket AnswerGate::ticket(const QString& query) const {
  Ticket t;
  t._state = _state;
  t._serial = _state->serial;
  t._query = query;
  if (_session) {
    t._session = _session->weak_from_this();
    t._backend = _session->backend();
    t._userId = _session->userId();
  }
  return t;
}

AnswerGate::Ticket AnswerGate::ask(const QString& query) {
  ++_state->serial;
  return ticket(query);
}

AnswerGate::Ticket AnswerGate::join(const QString& query) const { return ticket(query); }

void AnswerGate::drop() { ++_state->serial; }

bool AnswerGate::Ticket::newest() const {
  const auto state = _state.lock();
  return state && state->serial == _serial;
}

bool AnswerGate::Ticket::lands() const {
  if (!newest()) return false;
  const auto session = _session.lock();
  // A request asked without a backend belongs to no account, and lands for none.
  return session && _backend && session->backend() == _backend && session->userId() == _userId;
}

bool AnswerGate::Ticket::lands(const QString& queryNow) const { return lands() && queryNow == _query; }

}  // namespace veko
