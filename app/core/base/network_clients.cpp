/*
 * Holds each retired client by a QPointer until either the event loop's deferred delete or the
 * application's post routine destroys it, whichever comes first.
 */
#include "app/core/base/network_clients.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>

#include <utility>
#include <vector>

namespace veko {

namespace {

struct Retired {
  std::vector<QPointer<QNetworkAccessManager>> clients;
  // Post routines run once, when the application object goes; the next one needs them again.
  bool hooked = false;
};

Retired& retired() {
  static Retired list;
  return list;
}

}  // namespace

void retireNetworkClient(QNetworkAccessManager* client) {
  if (!client) return;
  if (!QCoreApplication::instance()) {
    delete client;
    return;
  }
  Retired& list = retired();
  // Clients already deleted read as null; dropping them keeps the list from growing with each
  // retirement.
  std::erase_if(list.clients, [](const QPointer<QNetworkAccessManager>& c) { return c.isNull(); });
  list.clients.emplace_back(client);
  if (!list.hooked) {
    list.hooked = true;
    qAddPostRoutine(deleteRetiredNetworkClients);
  }
  client->deleteLater();
}

void deleteRetiredNetworkClients() {
  Retired& list = retired();
  list.hooked = false;
  // Emptied before the deletes, so a client retired during one cannot change the vector being
  // walked; pointers already null are deleted harmlessly.
  const std::vector<QPointer<QNetworkAccessManager>> clients = std::exchange(list.clients, {});
  for (const QPointer<QNetworkAccessManager>& client : clients) delete client.data();
}

}  // namespace veko
