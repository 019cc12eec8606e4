#!/usr/bin/env bash
# Checks that the C++ sources are as .clang-format writes them; lists the files that differ.
# Fix with: clang-format -i <file>
set -uo pipefail
cd "$(dirname "$0")/../.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'bench/*.cpp' 'bench/*.hpp')
differ=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  printf 'format: not as .clang-format writes it: %s\n' "${differ[@]}"
  exit 1
fi
echo "format: all ${#files[@]} C++ files as .clang-format writes them"
