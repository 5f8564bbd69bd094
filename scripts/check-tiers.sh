#!/usr/bin/env bash
# Fails when an object of the 128-bit (sse) kernel tier holds an AVX2
# instruction: that tier serves processors with AVX and FMA but without
# AVX2. 256-bit AVX (AVX1) and FMA instructions are allowed there.
# Usage: scripts/check-tiers.sh BUILD_DIR
set -euo pipefail
dir="${1:?usage: scripts/check-tiers.sh BUILD_DIR}"
objs=$(find "$dir" -path '*kivo_kernels_sse.dir*' -name '*.o' | sort)
if [ -z "$objs" ]; then
  echo "check-tiers: no sse-tier objects under $dir" >&2
  exit 1
fi
status=0
for obj in $objs; do
  # AVX2: the instructions that exist only from AVX2 on, and any 256-bit
  # integer instruction (vp* on ymm) but the AVX1 ones (vptest, vpermil*,
  # vperm2f128); a broadcast from a register is AVX2 as well.
  found=$(objdump -d --no-show-raw-insn "$obj" | awk '
    NF >= 2 && $1 ~ /:$/ {
      op = $2; args = $0
      if (op ~ /^(vpbroadcast|vbroadcasti128|vextracti128|vinserti128|vperm2i128|vpermd|vpermq|vpermps|vpermpd|vpblendd|vpmaskmov|vpsllv|vpsrlv|vpsrav|vgather|vpgather)/) { print; next }
      if (op ~ /^vp/ && op !~ /^(vptest|vpermil|vperm2f128)/ && args ~ /%ymm/) { print; next }
      if (op ~ /^vbroadcasts[sd]$/ && args ~ /,%[xy]mm[0-9]+,/) { print; next }
      if (op ~ /^vbroadcasts[sd]$/ && args ~ /\t%xmm/) { print; next }
    }')
  if [ -n "$found" ]; then
    echo "check-tiers: AVX2 instructions in the sse tier object $obj:" >&2
    echo "$found" | head -20 >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-tiers: the sse tier objects hold no AVX2 instruction"
exit $status
