#!/bin/bash
# The browser's tests under ThreadSanitizer without a sanitizer build of the
# whole tree: the browser, the maker, the picture helpers and the test are
# compiled with -fsanitize=thread into build-tsan/; foundation and platform
# come from the normal build (build/), Qt as installed (not instrumented:
# tsan.supp lists its own hand-overs). Usage, after building build/:
#   tests/ui_thumbs/run_tsan.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build-tsan
mkdir -p $out
qt="$(pkg-config --cflags Qt6Widgets Qt6Test)"
flags=(-std=c++20 -g -O1 -fsanitize=thread -fno-omit-frame-pointer -fPIC -I. "-DVANTREL_SOURCE_DIR=\"$PWD\""
       "-DVANTREL_BINARY_DIR=\"$PWD/build\"")
/usr/lib/qt6/libexec/moc $(pkg-config --cflags-only-I Qt6Widgets) ui/thumbs/thumbbrowser.h -o $out/moc_thumbbrowser.cpp
for f in ui/thumbs/thumbbrowser.cpp ui/thumbs/thumbmaker.cpp ui/common/pictures.cpp $out/moc_thumbbrowser.cpp \
         tests/ui_thumbs/test_thumbbrowser.cpp; do
  g++ "${flags[@]}" $qt -c "$f" -o "$out/$(basename "$f" .cpp).o" &
done
wait
g++ -fsanitize=thread -o $out/tests_ui_thumbs_tsan $out/*.o build/foundation/libvantrel_foundation.a \
  build/platform/libvantrel_platform.a build/foundation/libvantrel_foundation.a \
  $(pkg-config --libs Qt6Widgets Qt6Test) -lgtest -lgtest_main -ljpeg -lfmt -lcrypto -ludev -ldl -lpthread
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/ui_thumbs/tsan.supp" $out/tests_ui_thumbs_tsan
