#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace tarnwick_host {

// Single-instance guard that needs no session bus: the running instance listens on an abstract
// Unix socket named after the application id and the user; a later start connects to it, which
// asks the running instance to present its window, and ends.
class InstanceSocket {
 public:
  enum class Claim { primary, handed_over };

  InstanceSocket(std::string application_id, std::function<void()> on_second_instance);
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  // Becomes the listening instance, or hands the start over to the one that listens. When neither
  // works (a listener that is not ours) the start goes on as the primary, unguarded.
  Claim claim();

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);
  bool try_listen(GSocketAddress* address, bool& in_use);
  bool hand_over(GSocketAddress* address);

  std::string name_;
  std::function<void()> on_second_instance_;
  GSocketService* service_ = nullptr;
};

}  // namespace tarnwick_host
