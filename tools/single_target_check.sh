#!/usr/bin/env bash
# Builds each test executable alone and runs it, as a developer who builds only
# the target they work on would: before each, every linked program of the build
# folder is removed (objects stay, so this costs links, not compiles), so a
# test that starts a program its target does not depend on fails here.
# Usage: [BUILD_WRAPPER=cmd] [JOBS=n] tools/single_target_check.sh BUILD_DIR [TEST_TARGET...]
set -uo pipefail
build=$(realpath "$1")
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_-]*_tests\): .*/\1/p' | grep -v '^cmake_' | sort)
fi
failed=()
for target in "${targets[@]}"; do
  find "$build" -path "$build/CMakeFiles" -prune -o -type f -perm -u+x -newer "$build/CMakeCache.txt" \
    -exec sh -c 'head -c4 "$1" | grep -q "ELF" && rm -f "$1"' _ {} \; 2>/dev/null
  rm -rf "$build/Corvanthel.app"
  if ! ${BUILD_WRAPPER:-} cmake --build "$build" -j"${JOBS:-3}" --target "$target" >"$build/single-$target.log" 2>&1; then
    echo "$target: build failed (see $build/single-$target.log)"; failed+=("$target"); continue
  fi
  exe=$(find "$build" -type f -name "$target" -perm -u+x | head -1)
  if ! (cd "$(dirname "$exe")" && timeout 900 "$exe" --gtest_brief=1 >>"$build/single-$target.log" 2>&1); then
    echo "$target: tests failed (see $build/single-$target.log)"; failed+=("$target"); continue
  fi
  echo "$target: built alone and passed"
done
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}"; exit 1; }
