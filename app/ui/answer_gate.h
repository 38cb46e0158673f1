#pragma once
// An answer lands only where it was asked: on the page that asked (still there), for the account that
// asked (same backend, same user), for the query still asked, and from the newest request of its kind.
// A page keeps one gate per kind of request it makes (its load, its search); each request takes a
// ticket, and what comes back is shown only while the ticket still lands. Check after EVERY co_await.
//
//   AnswerGate _searches{session};                          // a member of the page
//   const AnswerGate::Ticket asked = _searches.ask(_field->text());
//   const QJsonObject reply = co_await session->api(path);
//   if (!asked.lands(_field->text())) co_return;             // page gone, newer search, other account, other text
//
//   const AnswerGate::Ticket more = _loads.join();          // a next page: dropped by the next reload
//   _loads.drop();                                          // an account switch: what is on its way goes
#include <QString>
#include <memory>
#include <optional>

namespace veko {

class Backend;
class Session;

class AnswerGate {
  struct State {
    int serial = 0;
  };

 public:
  class Ticket {
   public:
    Ticket() = default;
    // The page is still there, no newer request of its kind was asked, nothing dropped it, and the
    // session is still on the backend and user it was asked for.
    bool lands() const;
    // lands(), and the query the page asks for now is still the one this request asked.
    bool lands(const QString& queryNow) const;
    // The page is still there and no newer request was asked or dropped it (whatever the account):
    // for the page's own busy state, which the newest request clears.
    bool newest() const;
    const QString& query() const { return _query; }

   private:
    friend class AnswerGate;
    std::weak_ptr<const State> _state;
    int _serial = -1;
    std::weak_ptr<const Session> _session;
    std::shared_ptr<Backend> _backend;
    std::optional<QString> _userId;
    QString _query;
  };

  explicit AnswerGate(const Session* session);
  AnswerGate(const AnswerGate&) = delete;
  AnswerGate& operator=(const AnswerGate&) = delete;

  // A new request: every earlier ticket of this gate stops landing.
  Ticket ask(const QString& query = QString());
  // A request that adds to the newest one (the next page of what it loaded): lands with it, and stops
  // with it at the next ask() or drop().
  Ticket join(const QString& query = QString()) const;
  // Every ticket taken so far stops landing (the account switched, the page is closing).
  void drop();

 private:
  Ticket ticket(const QString& query) const;

  const Session* _session;
  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace veko
