// Preloaded into the bridge: no thread can be started, as when the system
// has run out of threads or memory for their stacks.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }
