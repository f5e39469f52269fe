// Options for jemalloc, read once at start-up (MALLOC_CONF in the environment still overrides).
// One arena: the per-thread caches already keep the threads of a small machine apart, and a
// single arena leaves fewer part-used pages behind the long-lived values that a gateway keeps
// between its many short-lived messages, so its resident memory stays flat over months.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1";
}
