#!/bin/sh
# Builds the libFuzzer harnesses of this directory against the sources in
# src/ (outside the CMake build), into $FUZZ_OUT/bin (default /tmp/fuzz).
#   tests/fuzz/build.sh         build every harness
#   tests/fuzz/build.sh seeds   also write seed corpora from tests/data/captures
# FUZZ_JOBS (default 3) compiles run at once: the machine is shared.
# Needs clang++ with libFuzzer (Debian: clang, libclang-rt-14-dev) and yaml-cpp.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-/tmp/fuzz}
cxx=${CXX:-clang++}
jobs=${FUZZ_JOBS:-3}
mkdir -p "$out/bin" "$out/obj"
flags="-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$src/src -I$here -DCORVILAN_SOURCE_DIR=\"$src\""

# Runs "$@" in the background, at most $jobs at once.
running=0
spawn() {
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
    "$@" &
    running=$((running + 1))
}

# The project sources once, with coverage instrumentation but no fuzzer main.
objs=""
for f in "$src"/src/engine/*.cpp "$src"/src/tls_quic/*.cpp "$src"/src/tls_quic/crypto/*.cpp "$src"/src/filter/*.cpp "$src"/src/flows/*.cpp "$src"/src/capture/*.cpp; do
    o="$out/obj/$(basename "$(dirname "$f")")_$(basename "$f" .cpp).o"
    objs="$objs $o"
    # Any header newer than the object may change what it compiles to.
    if [ ! -e "$o" ] || [ "$f" -nt "$o" ] || [ -n "$(find "$src/src" -name '*.h' -newer "$o" | head -n 1)" ]; then
        spawn $cxx $flags -fsanitize=fuzzer-no-link -c "$f" -o "$o"
    fi
done
wait

for h in "$here"/fuzz_*.cpp; do
    name=$(basename "$h" .cpp)
    spawn $cxx $flags -fsanitize=fuzzer "$h" $objs -lyaml-cpp -o "$out/bin/$name"
done
wait

if [ "${1:-}" = seeds ]; then
    $cxx $flags "$here/make_seeds.cpp" $objs -lyaml-cpp -o "$out/bin/make_seeds"
    for t in pcap_reader engine_packet engine_protocol quic yaml_loader filter flow_reassembly process_file flow_buffer tls_record_decode; do
        rm -rf "$out/corpus/$t"
        mkdir -p "$out/corpus/$t"
    done
    "$out/bin/make_seeds" "$src" "$out/corpus"
fi
