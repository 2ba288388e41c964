# Compiler settings shared by every target.
#
# The firmware runs on a Cortex-M4F: single-precision FPU, no contraction of
# a*b+c unless the code asks for fmaf, plain char unsigned.  On x86-64 SSE2
# is already the float unit; we pin it anyway so nothing drifts to x87.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math -msse2 -mfpmath=sse)
# Register code does REG |= BIT on volatile registers.  C++20 deprecated
# compound assignment to volatile; C++23 takes the deprecation back for the
# bitwise forms, which is all such code uses.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-volatile>)

if(GPSDO_SANITIZE)
  # The chip code is built without RTTI, so the vptr check cannot read the
  # type of a chip object handed across to the simulator and reports a
  # mismatch that is not there: leave that one check out.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  add_compile_definitions(GPSDO_SANITIZE=1)
endif()

# Include paths of the chip side: firmware headers by folder
# ("discipline/freq_ctrl.h"), the HAL and kernel stand-in declarations.
add_library(fw_includes INTERFACE)
target_include_directories(fw_includes INTERFACE
  ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/hal/include
  ${PROJECT_SOURCE_DIR}/rtos/include)

# Code that runs on the chip (firmware and the stand-in backends) is built as
# it will be for the target: no exceptions, no RTTI, unsigned plain char.
# -fno-gnu-unique lets the chip image really unload at a reset, so that every
# static comes back with its start-up value.
set(GPSDO_CHIP_FLAGS
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -funsigned-char -fno-gnu-unique -fno-semantic-interposition)

# gpsdo_chip_library(name sources...)
#   One firmware folder (or stand-in backend) = one static library, position
#   independent so it goes into the chip image, linkable alone into unit tests.
function(gpsdo_chip_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${GPSDO_CHIP_FLAGS})
  target_link_libraries(${name} PUBLIC fw_includes)
  set_property(GLOBAL APPEND PROPERTY GPSDO_CHIP_LIBS ${name})
  # The firmware folders (fw_*) make up the firmware image; the stand-in
  # backends are linked into every image by gpsdo_chip_image itself.
  if(name MATCHES "^fw_")
    set_property(GLOBAL APPEND PROPERTY GPSDO_FIRMWARE_LIBS ${name})
  endif()
endfunction()

# Optimised builds use -O3: the simulator spends its time in short calls
# between the kernel, the HAL models and the board, which -O3 inlines and
# unrolls further (about 1.3 times the speed of -O2 on the default scenario;
# the outputs are the same bytes).  The sanitizer build keeps its own level.
# GCC 12 at -O3 warns of overlapping copies inside std::string's operator+
# that cannot happen (a known false positive of that release, gone in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT GPSDO_SANITIZE)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Release>:-O3>)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<CONFIG:RelWithDebInfo,Release>:-Wno-restrict>)
  endif()
endif()

# Link-time optimisation of the simulator and the chip image: the hot path
# of a run (the chip's GPIO write, the board, the bus and its parts) crosses
# several static libraries, which only the link can inline into each other
# (about 1.15 times the speed on the default scenario, the same bytes).  The
# objects carry both forms; every other target (the tests, the benchmarks)
# links their plain code with -fno-lto (GCC would otherwise optimise any link
# of such objects), so those links stay quick.  gpsdo_lto(target) links one
# target through the optimiser.
option(GPSDO_LTO "Link gpsdo-sim and the chip images with link-time optimisation" ON)
set(GPSDO_LTO_ACTIVE OFF)
if(GPSDO_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT GPSDO_SANITIZE)
  set(GPSDO_LTO_ACTIVE ON)
  set(lto_config $<CONFIG:RelWithDebInfo,Release>)
  add_compile_options($<${lto_config}:-flto=auto> $<${lto_config}:-ffat-lto-objects>)
  add_link_options($<${lto_config}:$<IF:$<BOOL:$<TARGET_PROPERTY:GPSDO_LTO_LINK>>,-flto=auto,-fno-lto>>)
endif()
function(gpsdo_lto target)
  set_target_properties(${target} PROPERTIES GPSDO_LTO_LINK ON)
endfunction()

# Profile-guided optimisation (scripts/build.sh does the three steps): a
# build with GPSDO_PGO_GENERATE=DIR counts branches and calls into DIR when
# its gpsdo-sim runs; a build with GPSDO_PGO_PROFILE=DIR compiles with those
# counts, which lays out the hot path of a run (the bit-banged buses, their
# parts, the kernel) for the branches it really takes.  It changes code
# layout, inlining and unrolling only: a run gives the same bytes either way.
# -fprofile-prefix-path names the counts by the object's path inside its own
# build tree, so the training build and the real one may live apart.  A
# profile older than the sources is used where it still fits: a function it
# no longer matches is compiled without it (coverage-mismatch stays a
# warning), and files it never saw (the tests) without it, quietly.  Code
# the training never ran is compiled as without a profile, not for size
# (-fprofile-partial-training): the training covers the first two hours,
# and a path first taken later must not be left slow.
set(GPSDO_PGO_GENERATE "" CACHE PATH "Build instrumented for a profile written into this directory")
set(GPSDO_PGO_PROFILE "" CACHE PATH "Build with the profile in this directory")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT GPSDO_SANITIZE)
  if(GPSDO_PGO_GENERATE)
    add_compile_options(-fprofile-generate=${GPSDO_PGO_GENERATE} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                        -fprofile-update=single)
    add_link_options(-fprofile-generate=${GPSDO_PGO_GENERATE})
  elseif(GPSDO_PGO_PROFILE)
    add_compile_options(-fprofile-use=${GPSDO_PGO_PROFILE} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                        -fprofile-correction -fprofile-partial-training -Wno-missing-profile
                        -Wno-error=coverage-mismatch)
  endif()
elseif(GPSDO_PGO_GENERATE OR GPSDO_PGO_PROFILE)
  message(STATUS "Profile-guided optimisation needs GCC without the sanitizers: built without it")
endif()
