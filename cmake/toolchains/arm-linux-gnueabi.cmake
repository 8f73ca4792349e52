# The chassis controller: 32-bit little-endian ARM.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabi)
# 64-bit file offsets and inode numbers: directory reads on large file
# systems fail with 32-bit ones.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Optional private sysroot with Debian's armel libraries unpacked into it,
# for machines where they cannot be installed beside the host's packages.
if(NOT R582_ARM_SYSROOT AND DEFINED ENV{R582_ARM_SYSROOT})
  set(R582_ARM_SYSROOT "$ENV{R582_ARM_SYSROOT}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES R582_ARM_SYSROOT)
if(R582_ARM_SYSROOT)
  set(R582_ARM_SYSROOT "${R582_ARM_SYSROOT}" CACHE PATH "unpacked armel libraries")
  list(APPEND CMAKE_FIND_ROOT_PATH ${R582_ARM_SYSROOT})
  # Only the target's own headers and libraries, never the host's.
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_LIBDIR} ${R582_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${R582_ARM_SYSROOT})
  set(_r582_arm_libs ${R582_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi ${R582_ARM_SYSROOT}/lib/arm-linux-gnueabi)
  foreach(d ${_r582_arm_libs})
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${d}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${d}")
    string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${d}")
  endforeach()
  # RPATH rather than RUNPATH: the libraries' own dependencies are found there too.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--disable-new-dtags")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,--disable-new-dtags")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,--disable-new-dtags")
  set(CMAKE_BUILD_RPATH ${_r582_arm_libs})
endif()
