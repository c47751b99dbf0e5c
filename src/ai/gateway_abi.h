// The C interface of the gateway module (libvesk-gateway.so). Only C types cross it: the
// providers and keys go in as JSON text, strings come back malloc'd.
#pragma once

extern "C" {

struct vesk_gateway;

// providers: a JSON list of ready providers; keys: a JSON object from provider id to key;
// limits: a JSON object with every field of gatewayLimits (durations in ms).
// NULL on failure, with *error set to a malloc'd message.
typedef vesk_gateway* (*vesk_gateway_start_fn)(const char* providers, const char* keys, const char* limits, char** error);
// "http://127.0.0.1:<port>" and the token; valid until the gateway is closed.
typedef const char* (*vesk_gateway_text_fn)(const vesk_gateway* g);
// The model of the last message request that resolved (malloc'd).
typedef char* (*vesk_gateway_last_model_fn)(vesk_gateway* g);
// Stops the server and frees the gateway; 0, or -1 with *error set.
typedef int (*vesk_gateway_close_fn)(vesk_gateway* g, char** error);

} // extern "C"
