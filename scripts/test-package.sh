#!/usr/bin/env bash
# Tests the Debian package without installing it, so the machine stays as it
# was: builds it (scripts/package.sh, which reuses the build), runs lintian
# (no errors allowed), lists what it holds, unpacks it (dpkg-deb -x) into a
# temporary root and from there checks
#   - every ELF file's RUNPATH: only "$ORIGIN" entries, none empty, each inside
#     the package; every library it needs is found, the project's own in the package;
#   - `veyra denoise` (DeepFilterNet3) on a noise fixture: the models are read from the package's
#     /usr/share/veyra, and the noise comes out at least 10 dB quieter;
#   - `veyra-audio-host` on the private PipeWire session (scripts/with-pipewire.sh),
#     given an empty local plug-in folder and the package's: it loads the package's
#     driver and "Veyra Audio" appears;
#   - `veyra-driver-install` as pkexec starts it (PKEXEC_UID, no argument), in a
#     private mount namespace where /usr/share/veyra is the package's and
#     /usr/local/lib an empty tmpfs: it installs the package's driver from its fixed
#     place, /usr/share/veyra/VeyraNC.bundle (needs root, as CI runs it);
#   - the user unit (systemd-analyze verify), its preset (applied inside the
#     temporary root), the desktop entry (desktop-file-validate) and the polkit
#     action (xmllint against polkit's DTD, naming the packaged installer).
#   scripts/test-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if [ "${1:-}" = "--host-in-session" ]; then
  # Inside the private session: $2 the unpacked root, $3 a work folder.
  root=$2 work=$3
  packaged="$root/usr/lib/veyra/Plug-Ins/HAL"
  mkdir -p "$work/local"
  "$root/usr/bin/veyra-audio-host" --plug-in-folder "$work/local" \
    --package-plug-in-folder "$packaged" --state-folder "$work/state" 2>"$work/host.log" &
  host=$!
  found=""
  for _ in $(seq 1 100); do
    found=$(pw-dump 2>/dev/null | jq -r '.[] | select(.type == "PipeWire:Interface:Node")
      | .info.props | select(."node.description" == "Veyra Audio")
      | ."media.class"' 2>/dev/null | sort | tr '\n' ' ') || found=""
    [ "$found" = "Audio/Sink Audio/Source " ] && break
    sleep 0.1
  done
  kill -TERM "$host"
  status=0
  wait "$host" || status=$?
  cat "$work/host.log"
  [ "$found" = "Audio/Sink Audio/Source " ] ||
    { echo "package test: \"Veyra Audio\" did not appear as source and sink (found: $found)"; exit 1; }
  grep -q "driver loaded from $packaged\$" "$work/host.log" ||
    { echo "package test: the host did not load the package's driver"; exit 1; }
  [ "$status" -eq 0 ] || { echo "package test: veyra-audio-host exited with $status on SIGTERM"; exit 1; }
  exit 0
fi

build=${1:-build}
fail() {
  echo "package test: $*" >&2
  exit 1
}
deb=$(scripts/package.sh "$build" | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
tmp=$(mktemp -d /tmp/veyra-package-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
echo "package: $deb ($(du -h "$deb" | cut -f1))"

echo "--- lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -c "$deb" > "$tmp/contents"
# Where the driver identity says the package's driver goes.
packaged_folder=$(sed -n 's/.*kPackagedDriverFolder = "\([^"]*\)".*/\1/p' VeyraAudio/DriverIdentity.h)
[ -n "$packaged_folder" ] || fail "no kPackagedDriverFolder in VeyraAudio/DriverIdentity.h"
for f in usr/bin/veyra usr/bin/veyra-nc usr/bin/veyra-audio-host usr/bin/veyra-driver-install \
  usr/lib/veyra/libplatform_coreaudio_plugin.so \
  "${packaged_folder#/}/VeyraAudio.driver/Contents/Info.plist" \
  "${packaged_folder#/}/VeyraAudio.driver/Contents/MacOS/VeyraAudio.so" \
  "${packaged_folder#/}/VeyraAudio.driver/Contents/Frameworks/libplatform_coreaudio_plugin.so" \
  usr/share/veyra/VeyraNC.bundle/VeyraAudio-driver.tar \
  usr/share/veyra/Sonarel_SonarelDFN.bundle usr/share/veyra/Sonarel_SonarelFastEnhancer.bundle \
  usr/share/veyra/Sonarel_SonarelVAD.bundle \
  usr/lib/systemd/user/veyra-audio-host.service usr/lib/systemd/user-preset/80-veyra.preset \
  usr/share/polkit-1/actions/app.marovel.veyra.driver-install.policy \
  usr/share/applications/app.marovel.veyra.desktop \
  usr/share/icons/hicolor/scalable/apps/app.marovel.veyra.svg \
  usr/share/doc/veyra/copyright usr/share/doc/veyra/changelog.gz; do
  [ -e "$root/$f" ] || fail "the package has no /$f"
done
outside=$(awk '{print $6}' "$tmp/contents" | grep -v -e '^\./$' -e '^\./usr/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
echo "--- $(wc -l < "$tmp/contents") entries; installed driver $(sed -n \
  '/CFBundleShortVersionString/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' \
  "$root$packaged_folder/VeyraAudio.driver/Contents/Info.plist") in $packaged_folder"

echo "--- RUNPATHs and libraries"
elves=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  elves=$((elves + 1))
  dir=$(dirname "$file")
  runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  if [ -n "$runpath" ]; then
    IFS=: read -r -a entries <<< "$runpath:"
    [[ "$runpath" != *::* && "$runpath" != :* && "$runpath" != *: ]] ||
      fail "${file#"$root"}: empty RUNPATH entry in [$runpath]"
    for entry in "${entries[@]}"; do
      [[ "$entry" == '$ORIGIN'* ]] || fail "${file#"$root"}: RUNPATH entry $entry is not \$ORIGIN-relative"
      resolved=$(realpath -m "$dir/${entry#\$ORIGIN}")
      [[ "$resolved" == "$root"/* ]] || fail "${file#"$root"}: RUNPATH entry $entry leaves the package"
    done
  fi
  libraries=$(ldd "$file" 2>&1 || true)
  ! grep -q 'not found' <<< "$libraries" || fail "${file#"$root"}: $(grep 'not found' <<< "$libraries")"
  own=$(grep 'libplatform_coreaudio_plugin' <<< "$libraries" | awk '{print $3}' || true)
  [ -z "$own" ] || [[ "$own" == "$root"/* ]] || fail "${file#"$root"}: the project's library from $own"
done < <(find "$root" -type f -print0)
[ "$elves" -ge 7 ] || fail "only $elves ELF files in the package"
echo "$elves ELF files: RUNPATHs inside the package, every library found"

echo "--- veyra denoise from the package"
sox -n -r 48000 -c 1 -b 16 "$tmp/noise.wav" synth 3 pinknoise vol 0.3
# Its model cache goes into the temporary folder, not the user's.
(cd "$tmp" && HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" \
  "$root/usr/bin/veyra" denoise --engine dfn-cpu noise.wav clean.wav) ||
  fail "veyra denoise failed"
rms() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}'; }
in_rms=$(rms "$tmp/noise.wav") out_rms=$(rms "$tmp/clean.wav")
echo "RMS in $in_rms, out $out_rms"
awk -v i="$in_rms" -v o="$out_rms" 'BEGIN { exit !(o * 3.16 < i) }' ||
  fail "the denoised noise is not 10 dB quieter (RMS $in_rms -> $out_rms)"

echo "--- veyra-audio-host from the package, private PipeWire session"
PW_TEST_TIMEOUT=120 scripts/with-pipewire.sh "$source_dir/scripts/test-package.sh" \
  --host-in-session "$root" "$tmp/host" || fail "veyra-audio-host from the package"

echo "--- veyra-driver-install from the package, as pkexec starts it"
if [ "$(id -u)" -eq 0 ]; then
  installed=$(PKEXEC_UID=65534 unshare -m --propagation private /bin/sh -c '
    mount -t tmpfs -o mode=0755 tmpfs /usr/local/lib && mount -t tmpfs -o mode=0755 tmpfs /usr/share &&
      mkdir /usr/share/veyra && mount --bind "$0/usr/share/veyra" /usr/share/veyra || exit 90
    "$0/usr/bin/veyra-driver-install" || exit $?
    sed -n "/CFBundleShortVersionString/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}" \
      /usr/local/lib/veyra/Plug-Ins/HAL/VeyraAudio.driver/Contents/Info.plist' "$root" 2>&1) ||
    fail "veyra-driver-install through pkexec did not install the shipped driver: $installed"
  shipped=$(jq -r .version "$root/usr/share/veyra/VeyraNC.bundle/VeyraAudio-driver.manifest.json")
  [ "$(tail -n 1 <<< "$installed")" = "$shipped" ] ||
    fail "veyra-driver-install through pkexec installed \"$(tail -n 1 <<< "$installed")\", not $shipped"
  echo "installed driver $shipped from /usr/share/veyra/VeyraNC.bundle"
else
  echo "skipped: needs root for a private mount namespace"
fi

echo "--- the user unit, its preset, the desktop entry, the polkit action"
unit="$root/usr/lib/systemd/user/veyra-audio-host.service"
grep -qx 'ExecStart=/usr/bin/veyra-audio-host' "$unit" || fail "the unit does not start /usr/bin/veyra-audio-host"
# Verified as a copy that starts the unpacked program; a user manager's view
# without one running.
mkdir -p "$tmp/unit" && install -d -m 0700 "$tmp/run"
sed "s|^ExecStart=.*|ExecStart=$root/usr/bin/veyra-audio-host|" "$unit" > "$tmp/unit/veyra-audio-host.service"
out=$(XDG_RUNTIME_DIR="$tmp/run" systemd-analyze verify --user "$tmp/unit/veyra-audio-host.service" 2>&1) ||
  fail "systemd-analyze verify: $out"
! grep -q 'veyra-audio-host.service:' <<< "$out" || fail "systemd-analyze verify: $out"
systemctl --root="$root" --global preset veyra-audio-host.service >/dev/null 2>&1 ||
  fail "systemctl --global preset failed in the unpacked root"
[ -L "$root/etc/systemd/user/default.target.wants/veyra-audio-host.service" ] ||
  fail "the preset does not enable veyra-audio-host.service"
desktop-file-validate "$root/usr/share/applications/app.marovel.veyra.desktop" ||
  fail "desktop-file-validate"
policy="$root/usr/share/polkit-1/actions/app.marovel.veyra.driver-install.policy"
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" ||
  fail "the polkit action does not follow polkit's DTD"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/veyra-driver-install</annotate>' \
  "$policy" || fail "the polkit action does not name /usr/bin/veyra-driver-install"
for script in postinst prerm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" > "$tmp/$script"
  sh -n "$tmp/$script" || fail "$script is no valid shell script"
done
echo "package test: passed"
