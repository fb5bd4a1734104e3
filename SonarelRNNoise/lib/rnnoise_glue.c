/* Host side of the translated RNNoise module: instance lifecycle, the two
 * imports the module needs, and the library interface of rnnoise.h.
 *
 * Export letters of this build: d = constructors, f = rnnoise_create,
 * g = malloc, h = rnnoise_destroy, i = free, j = rnnoise_process_frame,
 * c = linear memory. Every address the module hands out is a byte offset
 * into its linear memory. */
#include "rnnoise.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "rnnoise_wasm.h"
#include "trap.h"

struct Z_a_instance_t {
  Z_rnnoise_instance_t* module;
};

struct DenoiseState {
  Z_rnnoise_instance_t module;
  struct Z_a_instance_t host;
  u32 state;
  u32 in;
  u32 out;
};

enum { FRAME_BYTES = RNNOISE_FRAME_SIZE * sizeof(float), PAGE_BYTES = 65536 };

void sonarel_rnnoise_trap(wasm_rt_trap_t code) {
  /* Only a bug (bad offsets, corrupted state) can trap; audio content cannot. */
  fprintf(stderr, "rnnoise: module trap: %s\n", wasm_rt_strerror(code));
  abort();
}

/* emscripten_resize_heap: grow linear memory to at least the requested top. */
u32 Z_aZ_a(struct Z_a_instance_t* host, u32 requested) {
  wasm_rt_memory_t* mem = &host->module->w2c_c;
  if (requested <= mem->size) return 1;
  uint64_t needed = ((uint64_t)requested - mem->size + PAGE_BYTES - 1) / PAGE_BYTES;
  if ((uint64_t)mem->pages + needed > mem->max_pages) return 0;
  return wasm_rt_grow_memory(mem, (u32)needed) == (u32)-1 ? 0 : 1;
}

/* emscripten_memcpy_big: copy inside linear memory. */
void Z_aZ_b(struct Z_a_instance_t* host, u32 dest, u32 src, u32 n) {
  wasm_rt_memory_t* mem = &host->module->w2c_c;
  if ((uint64_t)dest + n > mem->size || (uint64_t)src + n > mem->size) {
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  }
  memmove(mem->data + dest, mem->data + src, n);
}

/* Drops an instance. The runtime unmaps only the accessible part of the
 * linear memory's reservation; the inaccessible rest is released here, or every
 * engine made and destroyed would keep 8 GiB of address space. */
#define RESERVED_BYTES 0x200000000ull /* what the runtime reserves per memory */
static void free_module(Z_rnnoise_instance_t* module) {
  uint8_t* data = module->w2c_c.data;
  uint64_t size = module->w2c_c.size;
  Z_rnnoise_free(module);
  if (data != NULL && size < RESERVED_BYTES) munmap(data + size, RESERVED_BYTES - size);
}

static pthread_once_t module_once = PTHREAD_ONCE_INIT;
static void init_module(void) {
  wasm_rt_init();
  Z_rnnoise_init_module();
}

DenoiseState* rnnoise_create(RNNModel* model) {
  if (model != NULL) return NULL; /* only the built-in model exists here */
  pthread_once(&module_once, init_module);
  DenoiseState* st = (DenoiseState*)calloc(1, sizeof(DenoiseState));
  if (st == NULL) return NULL;
  st->host.module = &st->module;
  Z_rnnoise_instantiate(&st->module, &st->host);
  Z_rnnoiseZ_d(&st->module);
  st->state = Z_rnnoiseZ_f(&st->module, 0);
  if (st->state != 0) {
    st->in = Z_rnnoiseZ_g(&st->module, FRAME_BYTES);
    st->out = Z_rnnoiseZ_g(&st->module, FRAME_BYTES);
  }
  if (st->state == 0 || st->in == 0 || st->out == 0) {
    /* A failed create may have scribbled over the module's data: drop it. */
    free_module(&st->module);
    free(st);
    return NULL;
  }
  return st;
}

float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
  wasm_rt_memory_t* mem = &st->module.w2c_c;
  memcpy(mem->data + st->in, in, FRAME_BYTES);
  float vad = Z_rnnoiseZ_j(&st->module, st->state, st->out, st->in);
  mem = &st->module.w2c_c; /* the block never moves here, but stay safe */
  memcpy(out, mem->data + st->out, FRAME_BYTES);
  return vad;
}

unsigned long long sonarel_rnnoise_memory_bytes(const DenoiseState* st) {
  return st->module.w2c_c.size;
}

float sonarel_rnnoise_process_frame_at(DenoiseState* st, unsigned out_offset, unsigned in_offset) {
  return Z_rnnoiseZ_j(&st->module, st->state, out_offset, in_offset);
}

void rnnoise_destroy(DenoiseState* st) {
  if (st == NULL) return;
  Z_rnnoiseZ_h(&st->module, st->state);
  Z_rnnoiseZ_i(&st->module, st->in);
  Z_rnnoiseZ_i(&st->module, st->out);
  free_module(&st->module);
  free(st);
}
