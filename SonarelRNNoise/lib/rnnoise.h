/* The RNNoise library's public interface (0.1 line, built-in model), served
 * by the WebAssembly build of the library translated to C at build time.
 * Each state owns its own module instance, so states on different threads
 * are independent. */
#ifndef SONAREL_RNNOISE_LIB_H
#define SONAREL_RNNOISE_LIB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DenoiseState DenoiseState;
typedef struct RNNModel RNNModel;

/* Frame length in samples (48 kHz). */
enum { RNNOISE_FRAME_SIZE = 480 };

/* Creates a state; model must be NULL (the built-in model). NULL on failure. */
DenoiseState* rnnoise_create(RNNModel* model);
/* Denoises one frame of RNNOISE_FRAME_SIZE samples in 16-bit scale; returns
 * the frame's voice probability. out and in may not overlap. */
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);
void rnnoise_destroy(DenoiseState* st);

/* For tests of the memory guard only: the size in bytes of the state's module
 * memory, and the frame function run on unchecked byte offsets into it. */
unsigned long long sonarel_rnnoise_memory_bytes(const DenoiseState* st);
float sonarel_rnnoise_process_frame_at(DenoiseState* st, unsigned out_offset, unsigned in_offset);

#ifdef __cplusplus
}
#endif

#endif
