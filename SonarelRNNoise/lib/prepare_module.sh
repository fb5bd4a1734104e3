#!/bin/sh
# Rewrites wasm2c's translated RNNoise module for guard-page memory, where the
# linear memory never moves: growing it only opens more of its reservation.
#  - Each function reads the memory's base once into a local copy and every
#    load and store goes through that copy. Through the instance the compiler
#    must reload the base after each store (a byte store may alias it).
#  - Loaded values no longer pass through an empty asm statement that pins
#    them in a register. It only keeps a load whose value is unused from being
#    dropped; a dropped load touches no memory, and every access that remains
#    still lands inside the reservation and faults outside the memory.
# Usage: prepare_module.sh IN.c OUT.c. Fails when the translation does not
# have the expected shape (another wabt release), rather than guessing.
set -eu
in=$1
out=$2
tmp=$out.tmp

decl='wasm_rt_memory_t w2c_m = instance->w2c_c;'
{
  printf '%s\n' '/* Rewritten by prepare_module.sh: valid for guard-page memory only. */'
  printf '%s\n' '#if !WASM_RT_MEMCHECK_SIGNAL_HANDLER'
  printf '%s\n' '#error "the memory base is read once per function: guard-page memory only"'
  printf '%s\n' '#endif'
  sed -e 's/wasm_asm("" ::"r"(result));//' \
    -e "/^static [a-z0-9]* w2c_[A-Za-z0-9_]*(Z_rnnoise_instance_t\\* instance.*) {\$/a\\
  $decl" \
    -e 's/\(_load[0-9a-z_]*\|_store[0-9]*\)(&instance->w2c_c,/\1(\&w2c_m,/g' "$in"
} >"$tmp"

fail() {
  echo "prepare_module.sh: $1 in $in (wabt release other than 1.0.32?)" >&2
  rm -f "$tmp"
  exit 1
}
grep -q 'wasm_asm("" ::"r"(result))' "$in" || fail "no register-pinning asm statement"
grep -q 'wasm_asm("" ::"r"(result))' "$tmp" && fail "register-pinning asm statement left"
grep -Eq '(_load[0-9a-z_]*|_store[0-9]*)\(&instance->w2c_c,' "$tmp" && fail "access through the instance left"
grep -q '(&w2c_m,' "$tmp" || fail "no memory access rewritten"
mv "$tmp" "$out"
