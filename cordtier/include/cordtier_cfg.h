/* C interface of the tiering engine control library. */
#ifndef CORDTIER_CFG_H
#define CORDTIER_CFG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CORDTIER_API __attribute__((visibility("default")))
#else
#define CORDTIER_API
#endif

/* Output functions write at most size-1 characters and a NUL into buf and
 * return the length of the complete text; a result >= size means "call again
 * with result+1 bytes" (the history read counts the NUL in its result).
 * A negative result is a failure whose text cordtier_errormsg() and whose
 * meaning cordtier_errorkind() give on the same thread. */
CORDTIER_API int32_t cordtier_get(const char* key, char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_set(const char* key, const char* value);
CORDTIER_API const char* cordtier_errormsg(void);

/* What the last failure on this thread means, for callers that decide by it
 * (the text of cordtier_errormsg() is for people). */
enum cordtier_errkind {
  CORDTIER_ERR_NONE = 0,        /* the last call did not fail */
  CORDTIER_ERR_INTERNAL = 1,    /* anything not named below */
  CORDTIER_ERR_INVALID = 2,     /* a key's value or a list that the library refuses */
  CORDTIER_ERR_NOT_FOUND = 3,   /* the key named is not in the engine's document */
  CORDTIER_ERR_UNAVAILABLE = 4, /* no engine program runs, or a newer version owns the document */
  CORDTIER_ERR_SYSTEM = 5       /* a system call failed: *errnum says which */
};
/* The kind of the last failure on this thread; when errnum is not NULL it
 * receives the system error number of that failure (0 when there is none). */
CORDTIER_API int32_t cordtier_errorkind(int32_t* errnum);
CORDTIER_API int32_t cordtier_set_config_dir(const char* dir);
/* Records the NUMA nodes that carry CXL memory, as a kernel node list ("1",
 * "1,3-4", "" for none), in the file "cxl_nodes" of the configuration
 * directory, where the engine reads which nodes are its slower tier. The file
 * is written only beside the engine's document, and only when the list
 * changes. */
CORDTIER_API int32_t cordtier_set_cxl_nodes(const char* list);
CORDTIER_API int32_t cordtier_get_telemetry(char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_get_wss_metrics(char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_get_page_movement_metrics(char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_get_wss_history(uint64_t end_ms, uint64_t start_ms, char* buf,
                                              uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
