/* The YAML module libvesk-yaml.so (yaml-cpp), opened with dlopen by the theme import only, so
 * the executable maps no shared C++ library. Only C types cross. */
#ifndef VESK_YAML_ABI_H
#define VESK_YAML_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_YAML_TO_JSON "vesk_yaml_to_json"

/* Turns the first YAML document of text into JSON text: mappings become objects (their keys must
 * be scalars), sequences arrays, scalars strings, null and an empty document null. Returns 0 and
 * sets *out, or 1 and sets *err; the caller frees either with free(). */
typedef int (*vesk_yaml_to_json_fn)(const char* text, size_t len, char** out, char** err);

#ifdef __cplusplus
}
#endif

#endif
