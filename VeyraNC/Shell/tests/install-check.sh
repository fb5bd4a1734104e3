#!/usr/bin/env bash
# Installs the application component of a built tree into a temporary prefix
# and checks what a desktop needs: the programs (their shared library found
# beside them), the resources and models where the programs look, a valid
# desktop entry whose Exec and Icon are installed.
# Usage: install-check.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/veyra-nc-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --component veyra-nc --prefix "$prefix" >/dev/null

for f in bin/veyra-nc bin/veyra-driver-install \
         share/veyra/VeyraNC.bundle/VeyraAudio-driver.tar \
         share/veyra/VeyraNC.bundle/VeyraAudio-driver.manifest.json \
         share/veyra/VeyraNC.bundle/app.marovel.veyra.svg \
         share/veyra/Sonarel_SonarelFastEnhancer.bundle \
         share/applications/app.marovel.veyra.desktop \
         share/icons/hicolor/scalable/apps/app.marovel.veyra.svg; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done

# The programs load the installed library, not the build tree's.
for exe in veyra-nc veyra-driver-install; do
  lib=$(ldd "$prefix/bin/$exe" | awk '/libplatform_coreaudio_plugin.so/ {print $3}')
  case "$lib" in
    "$prefix"/*) ;;
    *) fail "$exe loads libplatform_coreaudio_plugin.so from '$lib'" ;;
  esac
done
status=0
"$prefix/bin/veyra-driver-install" >/dev/null 2>&1 || status=$?
[ "$status" = 64 ] || fail "the installed veyra-driver-install answered $status to no arguments (usage: 64)"

entry=$prefix/share/applications/app.marovel.veyra.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$prefix/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -e "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon is not installed"
echo "installed and checked under $prefix"
