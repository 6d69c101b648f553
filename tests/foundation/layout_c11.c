/*
 * layout_c11.c - the public headers compiled as strict C11: the offsets and
 * sizes of the boundary records as a C compiler lays them out, and a round
 * trip through the host's event helpers.
 */
#include <stddef.h>

#include "foundation/layout_fields.h"
#include "korvex.h"
#include "korvex_event.h"

#define KVX_C_OFFSET(rec, field, offset32, count, width32, widens) offsetof(rec, field),
#define KVX_C_WIDTH(rec, field, offset32, count, width32, widens) sizeof(((rec*)0)->field),
#define KVX_C_SIZE(rec, size32) sizeof(rec),

const size_t kvx_c_field_offsets[] = {KVX_LAYOUT_FIELDS(KVX_C_OFFSET) 0};
const size_t kvx_c_field_widths[] = {KVX_LAYOUT_FIELDS(KVX_C_WIDTH) 0};
const size_t kvx_c_record_sizes[] = {KVX_LAYOUT_RECORDS(KVX_C_SIZE) 0};

/* The constants a C host uses, as C sees them. */
const uint32_t kvx_c_constants[] = {KVX_RD,           KVX_WR,         KVX_RNG,
                                    KVX_DUMMY_HANDLE, KVX_REG_FORMAT, KVX_NOTIFY_PROVIDERS,
                                    KVX_MODULE_UNLOAD};

/* A C host's event life: create, set, wait, reset, time out, close. 0 when
 * every step behaved; otherwise the number of the step that failed. */
int kvx_c_event_round_trip(void) {
  KVX_EVENT event = kvx_event_create();
  if (event <= 0) return 1;
  if (kvx_event_wait(event, 0) != 0) return 2;
  if (kvx_event_set(event) != 0 || kvx_event_set(event) != 0) return 3;
  if (kvx_event_wait(event, KVX_WAIT_INFINITE) != 1) return 4;
  if (kvx_event_wait(event, 0) != 1) return 5; /* waiting does not clear */
  if (kvx_event_reset(event) != 0) return 6;
  if (kvx_event_wait(event, 10) != 0) return 7;
  kvx_event_close(event);
  return 0;
}

/* Creates an event with the host's helper. */
KVX_EVENT kvx_c_event_create(void) { return kvx_event_create(); }

/* Sets an event created elsewhere, as an IO provider does from its thread. */
int kvx_c_event_set(KVX_EVENT event) { return kvx_event_set(event); }
