/* Forced into the wasm runtime's compilation: the host's trap handler. */
#ifndef SONAREL_RNNOISE_TRAP_H
#define SONAREL_RNNOISE_TRAP_H
#include "wasm-rt.h"
void sonarel_rnnoise_trap(wasm_rt_trap_t code);
#endif
