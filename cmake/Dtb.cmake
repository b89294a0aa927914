# Device trees compiled by dtc at build time.
find_program(VESK_DTC dtc REQUIRED)

# vesk_add_dtb(<target> SRC <file.dts> OUT <file.dtb> [DEPENDS <files>...])
# The source goes through the C preprocessor first, as the kernel's build
# does; symbols are kept (-@) so that overlays can refer to base-tree labels.
function(vesk_add_dtb target)
  cmake_parse_arguments(ARG "" "SRC;OUT" "DEPENDS" ${ARGN})
  get_filename_component(src ${ARG_SRC} ABSOLUTE)
  get_filename_component(src_dir ${src} DIRECTORY)
  get_filename_component(out_dir ${ARG_OUT} DIRECTORY)
  set(pre ${ARG_OUT}.dts.tmp)
  add_custom_command(
    OUTPUT ${ARG_OUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_C_COMPILER} -E -P -nostdinc -undef -D__DTS__ -x assembler-with-cpp
            -I ${src_dir} -I ${CMAKE_SOURCE_DIR}/arch/arm64/boot/dts -o ${pre} ${src}
    COMMAND ${VESK_DTC} -q -@ -I dts -O dtb -o ${ARG_OUT} ${pre}
    DEPENDS ${src} ${ARG_DEPENDS}
    COMMENT "DTC ${ARG_SRC}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUT})
endfunction()

# The handset's board.
set(VESK_BOARD_DTB ${CMAKE_BINARY_DIR}/dts/exynos9820-ketrel0lte.dtb)
vesk_add_dtb(vesk_board_dtb
  SRC ${CMAKE_SOURCE_DIR}/arch/arm64/boot/dts/exynos/exynos9820-ketrel0lte.dts
  OUT ${VESK_BOARD_DTB})
