#!/usr/bin/env bash
# Keeps the Windows-only sources compiling: a syntax check of every src/**/*_win32.cpp with the
# MinGW cross compiler. Skipped (status 0) where the compiler is not installed.
set -uo pipefail
cd "$(dirname "$0")/../.."

cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "mingw-syntax: $cxx not installed, skipped"
  exit 0
fi

flags=(-std=c++20 -fsyntax-only -Isrc -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX)
# Headers of libraries that Windows builds get from their own packages are borrowed from this
# machine, each library alone: adding all of /usr/include would let glibc headers in.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
arch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
mkdir -p "$shim/common" "$shim/arch"
for lib in boost fmt nlohmann openssl curl; do
  [ -d "/usr/include/$lib" ] && ln -s "/usr/include/$lib" "$shim/common/$lib"
done
# OpenSSL keeps its configuration headers per architecture; Debian's curl keeps all of its there.
for lib in openssl curl; do
  [ -d "/usr/include/$arch/$lib" ] && ln -s "/usr/include/$arch/$lib" "$shim/arch/$lib"
done
fallback=(-idirafter "$shim/common" -idirafter "$shim/arch")

mapfile -t files < <(find src -name '*_win32.cpp' | sort)
failed=()
for f in "${files[@]}"; do
  if "$cxx" "${flags[@]}" "$f" 2>/dev/null || "$cxx" "${flags[@]}" "${fallback[@]}" "$f"; then
    echo "ok    $f"
  else
    echo "FAIL  $f"
    failed+=("$f")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "mingw-syntax: ${#failed[@]} of ${#files[@]} Windows sources do not compile: ${failed[*]}"
  exit 1
fi
echo "mingw-syntax: all ${#files[@]} Windows sources compile"
