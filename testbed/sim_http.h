#pragma once

#include <cstddef>

// Splits the first line of a raw request into its method and target. The target runs from
// the first blank to the last one, so a blank inside a query value stays in it.
// Returns 1, or 0 when the line has no target or a part does not fit.
int parse_request_line(const char *raw, size_t length, char *method, size_t method_size,
                       char *target, size_t target_size);

// Copies the value of the first header line called name (any case), without leading blanks
// or the line end. Returns 1 when found and copied whole.
int find_header(const char *raw, size_t length, const char *name, char *value, size_t value_size);

// Copies the value of name=value in the query of target (the part after "?").
// Returns 1 when the parameter is present, even with an empty value.
int query_value(const char *target, const char *name, char *value, size_t value_size);

// Strict RFC 4648 decoding with "=" padding. Returns 1 with *out_length set, or 0.
int base64_decode(const char *text, unsigned char *out, size_t out_size, size_t *out_length);

// Tells whether an Authorization value is "Basic" with exactly user:password.
int basic_credentials_match(const char *authorization, const char *user, const char *password);
