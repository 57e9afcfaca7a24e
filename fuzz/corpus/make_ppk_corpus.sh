#!/usr/bin/env bash
# Makes the PuTTY key seeds of the ppk fuzz entry with puttygen (package putty-tools): one
# throwaway Ed25519 key as v3 unencrypted, v3 with cheap Argon2id and Argon2i parameters
# (pass phrase "fuzz", as the entry tries), and v2 encrypted.
set -euo pipefail
out=$(cd "$(dirname "$0")/ppk" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ssh-keygen -q -t ed25519 -N '' -C fuzz -f "$work/key"
printf fuzz >"$work/phrase"
puttygen "$work/key" -O private -o "$out/v3_plain.ppk" --ppk-param version=3
puttygen "$work/key" -O private -o "$out/v3_argon2id.ppk" --new-passphrase "$work/phrase" \
  --ppk-param version=3,kdf=argon2id,memory=64,passes=1,parallelism=1
puttygen "$work/key" -O private -o "$out/v3_argon2i.ppk" --new-passphrase "$work/phrase" \
  --ppk-param version=3,kdf=argon2i,memory=32,passes=2,parallelism=2
puttygen "$work/key" -O private -o "$out/v2_encrypted.ppk" --new-passphrase "$work/phrase" \
  --ppk-param version=2
