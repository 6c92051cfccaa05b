/*
 * Runs a piece of work on a new pthread whose stack size is set explicitly, and blocks until it
 * ends. Pthread error codes come back as their strerror text.
 */
#include "app/host/big_stack_thread.h"

#include <pthread.h>

#include <cstring>

namespace tarnwick_host {

namespace {

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

std::string system_error(int code) { return std::strerror(code); }

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes)) return std::unexpected(system_error(rc));
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attributes, stack_size);
  // The work is passed to the thread by address; this works because the join below keeps the
  // caller blocked, and its function alive, until the thread ends.
  if (rc == 0) rc = pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::unexpected(system_error(rc));
  if (int joined = pthread_join(thread, nullptr)) return std::unexpected(system_error(joined));
  return {};
}

}  // namespace tarnwick_host
