#pragma once
// One object of a type for each thread that asks, made on first use and destroyed when its thread
// ends. A key rather than thread_local: MinGW frees a thread's thread_local storage before it runs
// the destructors of what that storage holds.
#include <pthread.h>

namespace harrowbay::http {

template <class T>
T& threadOwned() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* object) { delete static_cast<T*>(object); });
    return k;
  }();
  auto* object = static_cast<T*>(pthread_getspecific(key));
  if (!object) {
    object = new T;
    pthread_setspecific(key, object);
  }
  return *object;
}

}  // namespace harrowbay::http
