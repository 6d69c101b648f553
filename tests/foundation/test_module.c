/* test_module.c - a module the platform tests load: one exported symbol. */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t foundation_probe(int32_t x) { return x * 3 + 1; }

/* Not exported: a lookup must not find it. */
int32_t foundation_hidden(void) { return 7; }
