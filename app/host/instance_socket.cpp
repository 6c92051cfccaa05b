/*
 * Keeps one running instance per user. claim first tries to listen on an abstract Unix socket
 * named from the application id and the uid. When that address is in use, it connects to the
 * listener instead. For peers of the same user, the listener's incoming handler runs the
 * second-instance callback. The service that try_listen creates is kept in service_, and the
 * destructor stops, closes and releases it.
 */
#include "app/host/instance_socket.h"

#include <unistd.h>

#include <utility>

namespace tarnwick_host {

namespace {

bool peer_is_same_user(GSocketConnection* connection) {
  GCredentials* credentials = g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  if (!credentials) return false;
  const bool same = g_credentials_get_unix_user(credentials, nullptr) == getuid();
  g_object_unref(credentials);
  return same;
}

}  // namespace

InstanceSocket::InstanceSocket(std::string application_id, std::function<void()> on_second_instance)
    : name_(std::move(application_id) + "." + std::to_string(getuid())),
      on_second_instance_(std::move(on_second_instance)) {}

InstanceSocket::~InstanceSocket() {
  if (!service_) return;
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
}

InstanceSocket::Claim InstanceSocket::claim() {
  // A length of -1 takes the name's length from the string. An abstract address has no file, so no
  // stale socket is left on disk when a run ends.
  GSocketAddress* address = g_unix_socket_address_new_with_type(name_.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
  Claim claim = Claim::primary;
  // The running instance may be just ending: look again a few times before going on alone.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool in_use = false;
    // A successful listen ends the loop with claim still primary. So does a failure for any reason
    // other than the address being in use.
    if (try_listen(address, in_use) || !in_use) break;
    if (hand_over(address)) {
      claim = Claim::handed_over;
      break;
    }
    g_usleep(50 * 1000);
  }
  g_object_unref(address);
  return claim;
}

bool InstanceSocket::try_listen(GSocketAddress* address, bool& in_use) {
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    in_use = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
    g_error_free(error);
    g_object_unref(service);
    return false;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(service);
  service_ = service;
  return true;
}

bool InstanceSocket::hand_over(GSocketAddress* address) {
  GSocketClient* client = g_socket_client_new();
  // Socket operations on this client give up after 5 seconds, so a stuck listener cannot hold the
  // new start forever.
  g_socket_client_set_timeout(client, 5);
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  g_object_unref(client);
  if (!connection) return false;
  const bool ours = peer_is_same_user(connection);
  if (ours) {
    // Wait until the running instance has taken the request and closed the connection.
    char byte = 0;
    // The one-byte read blocks until on_incoming has run the callback and closed its end. The
    // read's result is not used.
    g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(connection)), &byte, 1, nullptr, nullptr);
  }
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  return ours;
}

gboolean InstanceSocket::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  if (peer_is_same_user(connection)) static_cast<InstanceSocket*>(self)->on_second_instance_();
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  // TRUE marks the connection as handled. A peer of another user gets its connection closed
  // without the callback being run.
  return TRUE;
}

}  // namespace tarnwick_host
