#!/usr/bin/env bash
# Builds every third-party library that harrowbay.exe and its tests link, as static MinGW-w64
# libraries, from Debian's source packages; Boost's headers come from the machine's own
# package. Prints the install prefix on standard output (progress goes to standard error).
#
# The prefix is /var/cache/harrowbay-mingw/<hash of this script and the toolchain>, so a machine
# builds each version of the set once; HARROWBAY_MINGW_CACHE moves the cache. About 5 minutes
# on 2 cores when cold.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
cache=${HARROWBAY_MINGW_CACHE:-/var/cache/harrowbay-mingw}
key=$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)
prefix=$cache/$key
triple=x86_64-w64-mingw32
jobs=2

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# Another run may have finished it while this one waited.
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Configured paths are absolute, so the libraries are built in place; a half-built prefix
# from an interrupted run is started again.
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Nothing a build writes by a relative path may land in the checkout.
cd "$work"
log=$work/build.log

# Debian's deb-src lines for the suites that serve sources (the security suite does not).
sources_list=/etc/apt/sources.list.d/harrowbay-mingw-src.sources
if [ ! -f "$sources_list" ]; then
  cat >"$sources_list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq >&2
fi

step() { echo "build-deps: $*" >&2; }

# Unpacks Debian's source package $1 (with Debian's patches) and prints its folder.
fetch() {
  (cd "$work" && apt-get source -qq --only-source "$1" >>"$log" 2>&1) || {
    tail -20 "$log" >&2
    return 1
  }
  find "$work" -maxdepth 1 -type d -name "$1-[0-9]*" | head -1
}

cmake_build() {
  local src=$1 build=$work/build-$(basename "$1")
  shift
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHARROWBAY_MINGW_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >>"$log" 2>&1
  cmake --build "$build" -j$jobs >>"$log" 2>&1
  cmake --install "$build" >>"$log" 2>&1
}

run() { "$@" >>"$log" 2>&1 || { tail -40 "$log" >&2; return 1; }; }

step zlib
src=$(fetch zlib)
# Only the static target: zlib's DLL target does not build here.
run cmake -S "$src" -B "$work/build-zlib" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHARROWBAY_MINGW_PREFIX="$prefix"
run cmake --build "$work/build-zlib" --target zlibstatic -j$jobs
cp "$src/zlib.h" "$work/build-zlib/zconf.h" "$prefix/include/"
cp "$work/build-zlib/libzlibstatic.a" "$prefix/lib/libz.a"
zversion=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")
printf 'prefix=%s\nName: zlib\nDescription: zlib\nVersion: %s\nLibs: -L${prefix}/lib -lz\nCflags: -I${prefix}/include\n' \
  "$prefix" "$zversion" >"$prefix/lib/pkgconfig/zlib.pc"

step openssl
src=$(fetch openssl)
(cd "$src" && run ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib \
  no-shared no-tests no-module no-legacy no-capieng &&
  run make -j$jobs build_libs && run make install_dev)

step nghttp2
src=$(fetch nghttp2)
# MinGW has both clock_gettime and GetTickCount64, a pair nghttp2's time source fails to build
# with; Windows' own clock is the one it means to use there.
run cmake_build "$src" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=0

step curl
src=$(fetch curl)
# Schannel hangs under Wine; OpenSSL is also what the Linux build uses.
run cmake_build "$src" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB -DBUILD_CURL_EXE=OFF \
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
# curl's own file lists libraries by full path, which CMake's pkg-config module puts before
# libcurl on the link line; and its users must not declare its functions as DLL imports.
sed -i -e '/^Libs.private:/d' -e '/^Requires.private:/d' \
  -e 's/^Libs:.*/Requires: libssl libnghttp2 zlib\nLibs: -L${libdir} -lcurl -lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -lwinmm/' \
  -e 's/^Cflags:.*/& -DCURL_STATICLIB/' "$prefix/lib/pkgconfig/libcurl.pc"

step libjpeg-turbo
src=$(fetch libjpeg-turbo)
run cmake_build "$src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF

step libpng
src=$(fetch libpng1.6)
run cmake_build "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF

step giflib
src=$(fetch giflib)
run make -C "$src" -j$jobs CC=$triple-gcc-posix AR=$triple-ar libgif.a
cp "$src/gif_lib.h" "$prefix/include/"
cp "$src/libgif.a" "$prefix/lib/"

step libwebp
src=$(fetch libwebp)
run cmake_build "$src" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
  -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF

step fmt
src=$(fetch fmtlib)
run cmake_build "$src" -DFMT_TEST=OFF -DFMT_DOC=OFF

step googletest
src=$(fetch googletest)
run cmake_build "$src" -Dgtest_disable_pthreads=ON

step boost
# Headers from the machine's Boost package; Boost.JSON and Boost.URL are compiled each as its
# one-file form.
ln -s /usr/include/boost "$prefix/include/boost"
bversion=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp | tr _ .)
for lib in json url; do
  run $triple-g++-posix -std=c++20 -O2 -D_WIN32_WINNT=0x0A00 -I"$prefix/include" \
    -x c++ -c "/usr/include/boost/$lib/src.hpp" -o "$work/boost_$lib.o"
  run $triple-ar rcs "$prefix/lib/libboost_$lib.a" "$work/boost_$lib.o"
done
boostcmake=$prefix/lib/cmake/Boost-$bversion.0
mkdir -p "$boostcmake"
cat >"$boostcmake/BoostConfig.cmake" <<EOF
# Boost's headers and the two compiled libraries the product links.
set(Boost_VERSION $bversion.0)
set(Boost_INCLUDE_DIRS $prefix/include)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES $prefix/include)
  foreach(lib json url)
    add_library(Boost::\${lib} STATIC IMPORTED)
    set_target_properties(Boost::\${lib} PROPERTIES IMPORTED_LOCATION $prefix/lib/libboost_\${lib}.a
      INTERFACE_LINK_LIBRARIES Boost::headers)
  endforeach()
endif()
foreach(comp \${Boost_FIND_COMPONENTS})
  if(TARGET Boost::\${comp})
    set(Boost_\${comp}_FOUND TRUE)
  else()
    set(Boost_\${comp}_FOUND FALSE)
  endif()
endforeach()
EOF
cat >"$boostcmake/BoostConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $bversion.0)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF

# Static-only prefix: what a library needs privately, every user links.
for pc in "$prefix"/lib/pkgconfig/*.pc; do
  awk '
    sub(/^Libs.private:/, "") { libs = libs $0; next }
    sub(/^Requires.private:/, "") { reqs = reqs (reqs == "" ? "" : ",") $0; next }
    { lines[n++] = $0 }
    END {
      for (i = 0; i < n; i++) {
        l = lines[i]
        if (l ~ /^Libs:/) l = l libs
        if (l ~ /^Requires:/) { if (reqs != "") l = l (l ~ /^Requires: *$/ ? "" : ",") reqs; reqs = "" }
        print l
      }
      if (reqs != "") print "Requires:" reqs
    }' "$pc" >"$pc.new"
  mv "$pc.new" "$pc"
done
touch "$prefix/.complete"
# Sets built by earlier versions of this script are not used again.
find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype posix-extended -regex '.*/[0-9a-f]{16}' \
  ! -path "$prefix" -exec rm -rf {} +
step done
echo "$prefix"
