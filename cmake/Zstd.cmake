# The zstd decoder, compiled from Debian's libzstd source package (fetched by
# scripts/setup.sh into .deps/zstd) with the library's dependency header
# replaced by our freestanding one.
#
#   korvane_zstd_pm    object library for the kernel image (protected-mode rules)
#   korvane_zstd_host  static library of the same code for host tests and
#                      benchmarks (host ABI, same decoder configuration)

set(KORVANE_ZSTD_SOURCE "${CMAKE_SOURCE_DIR}/.deps/zstd" CACHE PATH
    "Unpacked libzstd source (scripts/setup.sh fetches it)")
if(NOT EXISTS "${KORVANE_ZSTD_SOURCE}/lib/zstd.h")
    message(FATAL_ERROR "zstd source not found in ${KORVANE_ZSTD_SOURCE}: run scripts/setup.sh")
endif()

set(zstd_dir ${CMAKE_BINARY_DIR}/zstd)
set(zstd_files
    common/bits.h common/bitstream.h common/compiler.h common/cpu.h common/debug.h
    common/entropy_common.c common/error_private.c common/error_private.h
    common/fse.h common/fse_decompress.c common/huf.h common/mem.h
    common/portability_macros.h common/xxhash.c common/xxhash.h
    common/zstd_common.c common/zstd_internal.h common/zstd_trace.h
    decompress/huf_decompress.c decompress/huf_decompress_amd64.S decompress/zstd_ddict.c decompress/zstd_ddict.h
    decompress/zstd_decompress.c decompress/zstd_decompress_block.c
    decompress/zstd_decompress_block.h decompress/zstd_decompress_internal.h
    zstd.h zstd_errors.h)
foreach(f IN LISTS zstd_files)
    configure_file(${KORVANE_ZSTD_SOURCE}/lib/${f} ${zstd_dir}/${f} COPYONLY)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/kernel-image/decompressor/zstd/zstd_deps.h
               ${zstd_dir}/common/zstd_deps.h COPYONLY)

set(zstd_sources ${CMAKE_SOURCE_DIR}/kernel-image/decompressor/zstd/zstd_no_malloc.c)
foreach(f IN LISTS zstd_files)
    if(f MATCHES "\\.(c|S)$")
        list(APPEND zstd_sources ${zstd_dir}/${f})
    endif()
endforeach()

# One frame, decoded in one call into a caller buffer: no legacy formats, no
# tracing hooks. The library's BMI2 paths (its C decoders built for BMI2 and its
# assembly Huffman loops, general-purpose registers only) are chosen at run time
# by CPUID, as in the system library; without BMI2 the plain ones run.
set(KORVANE_ZSTD_DEFINES
    DYNAMIC_BMI2=1 ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0
    ZSTD_NO_INTRINSICS=1 DEBUGLEVEL=0 XXH_NAMESPACE=ZSTD_ XXH_NO_XXH3=1
    ZSTD_HAVE_WEAK_SYMBOLS=0)
set(KORVANE_ZSTD_INCLUDE ${zstd_dir})
set(zstd_prelude ${CMAKE_SOURCE_DIR}/kernel-image/decompressor/zstd/zstd_prelude.h)

add_library(korvane_zstd_pm OBJECT ${zstd_sources})
korvane_pm_object_flags(korvane_zstd_pm)
target_compile_definitions(korvane_zstd_pm PRIVATE ${KORVANE_ZSTD_DEFINES})
target_include_directories(korvane_zstd_pm PRIVATE ${zstd_dir} ${zstd_dir}/common)
target_compile_options(korvane_zstd_pm PRIVATE $<$<COMPILE_LANGUAGE:C>:-include ${zstd_prelude}> -O3 -w)

add_library(korvane_zstd_host STATIC ${zstd_sources})
target_compile_definitions(korvane_zstd_host PRIVATE ${KORVANE_ZSTD_DEFINES})
target_include_directories(korvane_zstd_host PRIVATE ${zstd_dir}/common PUBLIC ${zstd_dir})
target_compile_options(korvane_zstd_host PRIVATE $<$<COMPILE_LANGUAGE:C>:-include ${zstd_prelude}>
                       -O3 -w -mno-red-zone -mgeneral-regs-only)
