#pragma once
// The one way a network client that is no longer used goes. Each client runs its connections on a thread
// of its own, and it is deleted later, not at once, so that a reply still delivering its signals returns
// first. A deletion deferred after the last turn of the event loop never happens, though: the client's
// thread would live on while the process exits and handle its sockets' closing (TLS teardown included)
// beside the libraries' exit-time cleanup, which corrupts the heap now and then on a busy machine. So
// every client retired here that still stands when the application object goes is deleted then, and its
// thread ends before anything else is torn down.

class QNetworkAccessManager;

namespace veko {

// Deletes `client` later (at once when no application object stands); null does nothing.
void retireNetworkClient(QNetworkAccessManager* client);

// Deletes the retired clients that still stand, waiting for their threads to end. Runs by itself when the
// application object is destroyed; call it only from the thread the clients live in, outside their signals.
void deleteRetiredNetworkClients();

}  // namespace veko
