#!/usr/bin/env bash
# Builds the Debian package build/veyra_<version>_<arch>.deb from the Release
# build in build/ (configured as scripts/test.sh configures it, so the test
# command's build is reused, not built again):
#   /usr/bin                      veyra-nc, veyra, veyra-audio-host, veyra-driver-install
#   /usr/lib/veyra                their shared library (RUNPATH $ORIGIN/../lib/veyra)
#   /usr/lib/veyra/Plug-Ins/HAL   the driver bundle, VeyraAudio.driver
#   /usr/share/veyra              the models and the application's resources
#   /usr/lib/systemd/user         veyra-audio-host.service, enabled for every user
#                                 by /usr/lib/systemd/user-preset/80-veyra.preset
#   /usr/share/polkit-1/actions   the polkit action of veyra-driver-install
#   /usr/share/applications, /usr/share/icons   the desktop entry and the icon
# Dependencies come from dpkg-shlibdeps; packaging/debian holds the control
# template, the maintainer scripts and the head of the copyright file.
#   scripts/package.sh [BUILD_DIR]     (VEYRA_JOBS: parallel build jobs, default all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${VEYRA_JOBS:-$(nproc)}

# Progress goes to the error output; the standard output gets the package's path only.
scripts/install-deps.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEYRA_REQUIRE_MODELS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
# veyra-nc brings everything it reads at run time: models, resources, the driver,
# its installer and host.
cmake --build "$build" -j "$jobs" --target veyra-nc veyra >&2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/veyra_${version}_${arch}.deb"
work=$(realpath -m "$build/deb")
root="$work/debian/veyra"
rm -rf "$work"
mkdir -p "$root"
DESTDIR="$root" cmake --install "$build" >/dev/null

# Stripped as dh_strip strips: programs lose their symbols, shared objects all
# but the dynamic ones.
elves=()
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  elves+=("${file#"$work"/}")
  case "$file" in
    *.so | *.so.*) strip --strip-unneeded --remove-section=.comment --remove-section=.note "$file" ;;
    *) strip --remove-section=.comment --remove-section=.note "$file" ;;
  esac
done < <(find "$root" -type f -print0)

doc="$root/usr/share/doc/veyra"
mkdir -p "$doc"
cat packaging/debian/copyright THIRD_PARTY_NOTICES.md > "$doc/copyright"
changed=$(git log -1 --format=%cD 2>/dev/null || date -R)
printf 'veyra (%s) unstable; urgency=medium\n\n  * Veyra %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$(sed -n 's/^Maintainer: //p' packaging/debian/control.in)" "$changed" |
  gzip -9n > "$doc/changelog.gz"
# Folders and programs 0755, shared objects and every other file 0644.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod go-w,a+r {} +
find "$root" -type f -name '*.so*' -exec chmod 0644 {} +

# dpkg-shlibdeps reads the package's name from debian/control and takes the
# libraries under debian/veyra as the package's own.
mkdir -p "$root/DEBIAN"
printf 'Source: veyra\n\nPackage: veyra\nArchitecture: any\n' > "$work/debian/control"
(cd "$work" && dpkg-shlibdeps -O -l"$root/usr/lib/veyra" "${elves[@]}" 2>shlibdeps.log) \
  > "$work/substvars" || { cat "$work/shlibdeps.log" >&2; exit 1; }
cat "$work/shlibdeps.log" >&2
depends=$(sed -n 's/^shlibs:Depends=//p' "$work/substvars")
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependency" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" packaging/debian/control.in > "$root/DEBIAN/control"
install -m 0755 packaging/debian/postinst packaging/debian/prerm \
  "$root/DEBIAN/"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control"

dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
