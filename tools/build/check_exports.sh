#!/usr/bin/env bash
# Fails unless the shared object exports tessivar_* functions (and, for the
# Python extension, PyInit__tessivar) and no other symbol of ours.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
bad=$(printf '%s\n' "$syms" | grep -vE '^(tessivar_[a-z0-9_]+|PyInit__tessivar)$' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols in $lib:"; printf '%s\n' "$bad"; exit 1
fi
count=$(printf '%s\n' "$syms" | grep -c '^tessivar_' || true)
if [ "$count" -eq 0 ]; then echo "no tessivar_* exports in $lib"; exit 1; fi
echo "$lib exports $count tessivar_* functions and nothing else"
