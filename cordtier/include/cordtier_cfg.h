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
 * A negative result is a failure whose text cordtier_errormsg() gives on the
 * same thread. */
CORDTIER_API int32_t cordtier_get(const char* key, char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_set(const char* key, const char* value);
CORDTIER_API const char* cordtier_errormsg(void);
CORDTIER_API int32_t cordtier_set_config_dir(const char* dir);
CORDTIER_API int32_t cordtier_get_telemetry(char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_get_wss_metrics(char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_get_page_movement_metrics(char* buf, uint32_t size);
CORDTIER_API int32_t cordtier_get_wss_history(uint64_t end_ms, uint64_t start_ms, char* buf,
                                              uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
