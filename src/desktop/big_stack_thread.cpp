/*
 * Runs a callable on a POSIX thread of a given stack size and blocks until it has ended, passing
 * each pthread error code back as text.
 */
#include "desktop/big_stack_thread.h"

#include <pthread.h>

#include <memory>

namespace zelqa::desktop {
namespace {

void* run_task(void* task_pointer) {
  auto* task = static_cast<std::move_only_function<void()>*>(task_pointer);
  (*task)();
  return nullptr;
}

}  // namespace

base::Result<void> run_on_thread_with_stack(std::size_t stack_size, std::move_only_function<void()> task) {
  pthread_attr_t attributes;
  if (const int rc = pthread_attr_init(&attributes); rc != 0) return base::fail(base::os_error_text(rc));
  const std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> owned(&attributes, pthread_attr_destroy);
  if (const int rc = pthread_attr_setstacksize(&attributes, stack_size); rc != 0) {
    return base::fail(base::os_error_text(rc));
  }
  pthread_t thread;
  // The thread gets the address of this call's own `task`, which stays valid because the join
  // below keeps this frame alive until the thread ends.
  if (const int rc = pthread_create(&thread, &attributes, run_task, &task); rc != 0) {
    return base::fail(base::os_error_text(rc));
  }
  if (const int rc = pthread_join(thread, nullptr); rc != 0) return base::fail(base::os_error_text(rc));
  return base::ok();
}

}  // namespace zelqa::desktop
