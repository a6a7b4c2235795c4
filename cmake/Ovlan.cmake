# Builds an ovlan kernel image around a kernel ELF.
#
#   korvane_add_ovlan(<target> KERNEL <elf file or target> OUTPUT <image file>
#                     [RELEASE <text>] [BANNER <text>] [LEVEL <zstd level>])
#
# KERNEL is a path or a target with the KERNEL_ELF property (the kernel ELF
# file); the kernel must follow the rules that tools/ovlan/README.md lists.
# RELEASE is the kernel release text of the setup header (at most 95
# printable characters; the target name by default), BANNER the build
# banner text the image's code reads (255 at most), LEVEL the zstd level (19).
#
# Steps: ovlan-pack writes the payload object (compressed kernel and
# relocation lists, build constants); the protected-mode part is linked with
# it (korvane_pm_link, so the code-generation rules are checked); ovlan-image
# writes the file with every header value filled and checked.
#
# The target gets the properties OVLAN_IMAGE (the image file), OVLAN_PM_ELF
# (the linked protected-mode part) and OVLAN_SETUP_ELF (the real-mode part).
function(korvane_add_ovlan name)
    cmake_parse_arguments(A "" "KERNEL;OUTPUT;RELEASE;BANNER;LEVEL" "" ${ARGN})
    if(NOT A_KERNEL OR NOT A_OUTPUT)
        message(FATAL_ERROR "korvane_add_ovlan(${name}): KERNEL and OUTPUT are required")
    endif()
    if(NOT TARGET ovlan-setup OR NOT TARGET ovlan-pack)
        message(FATAL_ERROR "korvane_add_ovlan(${name}): call it from a directory added after kernel-image and tools")
    endif()
    if(NOT A_RELEASE)
        set(A_RELEASE ${name})
    endif()
    if(NOT A_BANNER)
        set(A_BANNER "ovlan kernel image ${A_RELEASE}")
    endif()
    if(NOT A_LEVEL)
        set(A_LEVEL 19)
    endif()
    if(TARGET ${A_KERNEL})
        set(kernel $<TARGET_PROPERTY:${A_KERNEL},KERNEL_ELF>)
        set(kernel_deps ${A_KERNEL} ${kernel})
    else()
        get_filename_component(kernel ${A_KERNEL} ABSOLUTE)
        set(kernel_deps ${kernel})
    endif()
    get_filename_component(output ${A_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})

    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.ovlan)
    set(payload ${dir}/payload.o)
    add_custom_command(
        OUTPUT ${payload}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ovlan-pack --kernel ${kernel} --output ${payload} --banner ${A_BANNER} --level ${A_LEVEL}
        DEPENDS ovlan-pack ${kernel_deps}
        VERBATIM
        COMMENT "Packing the kernel payload of ${name}")

    korvane_pm_link(${name}-pm
        SCRIPT ${KORVANE_OVLAN_PM_SCRIPT}
        OBJECTS ${KORVANE_OVLAN_PM_OBJECTS}
        EXTRA_INPUTS ${payload}
        ROOTS ${KORVANE_OVLAN_PM_ROOTS})
    get_target_property(pm_elf ${name}-pm PM_ELF)

    add_custom_command(
        OUTPUT ${output}
        COMMAND ovlan-image --setup ${KORVANE_OVLAN_SETUP_ELF} --pm ${pm_elf} --release ${A_RELEASE}
                --output ${output}
        DEPENDS ovlan-image ovlan-setup ${KORVANE_OVLAN_SETUP_ELF} ${pm_elf}
        VERBATIM
        COMMENT "Writing the ovlan image ${A_OUTPUT}")
    add_custom_target(${name} ALL DEPENDS ${output})
    set_target_properties(${name} PROPERTIES
        OVLAN_IMAGE ${output}
        OVLAN_PM_ELF ${pm_elf}
        OVLAN_SETUP_ELF ${KORVANE_OVLAN_SETUP_ELF})
endfunction()
