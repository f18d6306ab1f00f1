/*
 * Shares the receive buffer between connecting and reading code.
 */
#pragma once

#include <cstdint>

constexpr int RECEIVE_BUFFER_SIZE = 4096;

extern unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
/* Unread bytes lie from receive_pos up to, not including, receive_limit; equal values mean none. */
extern int32_t receive_pos;
extern int32_t receive_limit;
