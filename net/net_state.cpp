/*
 * Holds the connection's receive buffer, which starts out empty.
 */
#include "net/net_state.h"

unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
int32_t receive_pos = 0;
int32_t receive_limit = 0;
