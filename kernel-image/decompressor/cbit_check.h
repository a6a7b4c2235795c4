#pragma once
// The encryption-bit check: a random word written through the running page
// tables must read back the same through new ones, else the new tables do not
// set the encryption bit where the hardware expects it.
#include <stdint.h>

extern uint64_t cbit_check_word;

// Returns the top table unchanged; halts for good on a mismatch.
uint64_t cbit_verify(uint64_t top_table);
