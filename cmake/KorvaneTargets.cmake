# Compile flags and link steps for every kind of target the project builds.
#
#   host        unit tests, benchmarks and build tools: the toolchain's defaults
#   efi         PE32+ EFI applications (korvane-stub, the test apps): freestanding
#               C++ for the x86-64 UEFI ABI, linked with lld-link
#   efi-ia32    PE32 EFI applications for 32-bit firmware (the IA32 test loader):
#               the same rules for i386, general-purpose registers only
#   ovlan-pm    the protected-mode part of the kernel image: freestanding,
#               general-purpose registers only, no red zone, position
#               independent, linked as a PIE that must carry no dynamic
#               relocation (the image has no base-relocation table)
#   ovlan-setup the kernel image's 16-bit real-mode setup program: i386 code
#               in 16-bit mode (clang -m16), built for size, without
#               instructions newer than the i386 (it must run far enough to
#               refuse any processor), arguments in registers
#   i386        32-bit freestanding test fixtures (the multiboot loader),
#               linked static at a fixed address
#
# Every flag of a boot-image target kind is set here and nowhere else.

find_program(KORVANE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(KORVANE_LD_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(KORVANE_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 objcopy REQUIRED)
find_program(KORVANE_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
find_program(KORVANE_READELF NAMES llvm-readelf llvm-readelf-14 readelf REQUIRED)

# Code shared by every boot image: no C library, no exceptions, no RTTI, no
# run-time initialisation of statics.
set(KORVANE_FREESTANDING_CXX_FLAGS
    -std=c++20 -ffreestanding -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -Wall -Wextra -Werror -Wno-unused-parameter -Wglobal-constructors -Wexit-time-destructors
)

set(KORVANE_EFI_FLAGS
    --target=x86_64-unknown-windows-msvc
    -fno-ms-compatibility -fno-ms-extensions
    -mno-red-zone -mno-stack-arg-probe -fshort-wchar
    -ffunction-sections -fdata-sections
)

# The 32-bit UEFI convention is the C one; the GNU flavour of the target asks for the
# plain 64-bit division helpers, which an application defines itself.
set(KORVANE_EFI_IA32_FLAGS
    --target=i686-unknown-windows-gnu
    -fno-ms-compatibility -fno-ms-extensions
    -mno-stack-arg-probe -fshort-wchar -mgeneral-regs-only
    -ffunction-sections -fdata-sections
)

set(KORVANE_PM_FLAGS
    --target=x86_64-unknown-linux-gnu
    -ffreestanding -nostdlibinc -fno-stack-protector
    -mno-red-zone -mgeneral-regs-only -mcmodel=small
    -fPIE -fvisibility=hidden -fno-plt -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
)

set(KORVANE_PM_C_FLAGS -std=c11)

# Frames stay small: the setup program's stack may be 1 KiB in all.
set(KORVANE_SETUP_FLAGS
    --target=i386-unknown-linux-gnu -m16 -march=i386 -mregparm=3
    -ffreestanding -nostdlibinc -fno-pic -fno-pie -fno-stack-protector
    -mgeneral-regs-only -fcf-protection=none -Oz -fno-jump-tables
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections -Wframe-larger-than=256
)

set(KORVANE_I386_FLAGS
    --target=i386-unknown-linux-gnu
    -ffreestanding -nostdlibinc -fno-stack-protector -fno-pic
    -mgeneral-regs-only -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
)

# EFI application from freestanding C++ sources.
#   korvane_efi_app(<name> ENTRY <symbol> SOURCES ... [OBJECTS objlib...]
#                   [STACK_PROTECTOR] [IA32] [INCLUDES dir...] [LINK_OPTIONS ...])
# Builds <name>.efi in the current binary directory and a target <name>. IA32 builds
# a PE32 application for 32-bit firmware; its OBJECTS must be IA32 objects as well.
function(korvane_efi_app name)
    cmake_parse_arguments(A "STACK_PROTECTOR;IA32" "ENTRY" "SOURCES;OBJECTS;INCLUDES;LINK_OPTIONS" ${ARGN})
    if(NOT A_ENTRY)
        message(FATAL_ERROR "korvane_efi_app(${name}): ENTRY is required")
    endif()
    add_library(${name}_objects OBJECT ${A_SOURCES})
    if(A_IA32)
        korvane_efi_object_flags(${name}_objects IA32)
        set(kind ia32)
        # No structured exception handling in firmware: nothing for a SEH table to list.
        set(kind_link_options /safeseh:no)
    else()
        korvane_efi_object_flags(${name}_objects)
        set(kind x86-64)
        set(kind_link_options)
    endif()
    if(A_STACK_PROTECTOR)
        target_compile_options(${name}_objects PRIVATE -fstack-protector-strong)
    endif()
    target_include_directories(${name}_objects PRIVATE ${A_INCLUDES})

    set(objects $<TARGET_OBJECTS:${name}_objects>)
    foreach(lib IN LISTS A_OBJECTS)
        list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${KORVANE_LLD_LINK} /nologo /subsystem:efi_application /entry:${A_ENTRY}
                /nodefaultlib /Brepro /opt:ref /debug:none /merge:.rdata=.rodata
                ${kind_link_options} ${A_LINK_OPTIONS} /out:${out}.unchecked ${objects}
        COMMAND ${CMAKE_SOURCE_DIR}/tools/check-efi-image.sh ${KORVANE_OBJDUMP} ${out}.unchecked ${kind}
        COMMAND ${CMAKE_COMMAND} -E rename ${out}.unchecked ${out}
        DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/tools/check-efi-image.sh
        COMMAND_EXPAND_LISTS
        VERBATIM
        COMMENT "Linking EFI application ${name}.efi")
    add_custom_target(${name} ALL DEPENDS ${out})
    set_target_properties(${name} PROPERTIES EFI_IMAGE ${out})
endfunction()

# Object library built with the EFI application flags, for code shared by
# several EFI applications: korvane_efi_object_flags(<target> [IA32]).
function(korvane_efi_object_flags target)
    cmake_parse_arguments(A "IA32" "" "" ${ARGN})
    if(A_IA32)
        set(flags ${KORVANE_EFI_IA32_FLAGS})
    else()
        set(flags ${KORVANE_EFI_FLAGS})
    endif()
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${KORVANE_FREESTANDING_CXX_FLAGS}>
        ${flags})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endfunction()

# Object library for the kernel image's protected-mode part (C, C++ and
# assembly), built with the position-independent, no-SSE rules.
function(korvane_pm_object_flags target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${KORVANE_FREESTANDING_CXX_FLAGS}>
        $<$<COMPILE_LANGUAGE:C>:${KORVANE_PM_C_FLAGS}>
        ${KORVANE_PM_FLAGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endfunction()

# Object library for the real-mode setup program (C++ and assembly).
function(korvane_setup_object_flags target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${KORVANE_FREESTANDING_CXX_FLAGS}>
        ${KORVANE_SETUP_FLAGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endfunction()

# Links protected-mode objects into a position-independent ELF with the given
# linker script and checks the code-generation rules on the result:
#   korvane_pm_link(<name> SCRIPT <ld script> OBJECTS objlib... [EXTRA_INPUTS files...]
#                   [ROOTS symbol...] [EXCLUDE_FROM_ALL])
# ROOTS are kept by the section garbage collection besides the entry.
# Produces <name>.elf (its static relocations kept for the check) and target
# <name>; the build fails on a dynamic relocation, a text relocation, vector/
# x87 register use, or early code that references what the image's move
# leaves behind. The output only appears once it has passed the check, so a
# rebuild checks again.
function(korvane_pm_link name)
    cmake_parse_arguments(A "EXCLUDE_FROM_ALL" "SCRIPT" "OBJECTS;EXTRA_INPUTS;DEPENDS;ROOTS" ${ARGN})
    set(objects)
    set(roots)
    foreach(sym IN LISTS A_ROOTS)
        list(APPEND roots --undefined=${sym})
    endforeach()
    foreach(lib IN LISTS A_OBJECTS)
        list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${KORVANE_LD_LLD} -pie --no-dynamic-linker -z text -z noexecstack
                -z max-page-size=4096 -z norelro --hash-style=sysv --build-id=none --emit-relocs
                --gc-sections --no-undefined -nostdlib ${roots} -T ${A_SCRIPT}
                -o ${out}.unchecked ${objects} ${A_EXTRA_INPUTS}
        COMMAND ${CMAKE_SOURCE_DIR}/tools/check-pm-image.sh ${KORVANE_READELF} ${KORVANE_OBJDUMP} ${out}.unchecked
        COMMAND ${CMAKE_COMMAND} -E rename ${out}.unchecked ${out}
        DEPENDS ${objects} ${A_SCRIPT} ${A_EXTRA_INPUTS} ${A_DEPENDS} ${CMAKE_SOURCE_DIR}/tools/check-pm-image.sh
        COMMAND_EXPAND_LISTS
        VERBATIM
        COMMENT "Linking protected-mode part ${name}.elf")
    if(A_EXCLUDE_FROM_ALL)
        add_custom_target(${name} DEPENDS ${out})
    else()
        add_custom_target(${name} ALL DEPENDS ${out})
    endif()
    set_target_properties(${name} PROPERTIES PM_ELF ${out})
endfunction()

# Object library of 32-bit freestanding code (C++ and assembly).
function(korvane_i386_object_flags target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${KORVANE_FREESTANDING_CXX_FLAGS}>
        ${KORVANE_I386_FLAGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endfunction()

# Links 32-bit objects into a static ELF with the given linker script:
#   korvane_i386_link(<name> SCRIPT <ld script> OBJECTS objlib...)
# Produces <name>.elf and target <name> with the property I386_ELF.
function(korvane_i386_link name)
    cmake_parse_arguments(A "" "SCRIPT" "OBJECTS" ${ARGN})
    set(objects)
    foreach(lib IN LISTS A_OBJECTS)
        list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${KORVANE_LD_LLD} -m elf_i386 -static -nostdlib --no-undefined --gc-sections
                -z noexecstack -z max-page-size=4096 --build-id=none -T ${A_SCRIPT} -o ${out} ${objects}
        DEPENDS ${objects} ${A_SCRIPT}
        COMMAND_EXPAND_LISTS
        VERBATIM
        COMMENT "Linking 32-bit image ${name}.elf")
    add_custom_target(${name} ALL DEPENDS ${out})
    set_target_properties(${name} PROPERTIES I386_ELF ${out})
endfunction()
