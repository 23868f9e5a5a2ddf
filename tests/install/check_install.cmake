# Installs the library built in BUILD_DIR into a fresh prefix under WORK_DIR,
# checks what the prefix holds, then builds and runs two programs against the
# installed copy only: a C++ one through find_package(fits_public) and a C one
# through pkg-config.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DVERSION=... -DC_COMPILER=...
#         -DCXX_COMPILER=... -DPKG_CONFIG=... -DSANITIZE=ON|OFF -P check_install.cmake
cmake_minimum_required(VERSION 3.19)

foreach(var BUILD_DIR SOURCE_DIR WORK_DIR VERSION C_COMPILER CXX_COMPILER PKG_CONFIG)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_install.cmake needs -D${var}=...")
    endif()
endforeach()

# A library built with the sanitizers needs their runtime in its users too.
set(sanitize_flags "")
if(SANITIZE)
    set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
list(JOIN sanitize_flags " " sanitize_flag_string)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

# The prefix holds the header, the library with its SONAME links, the CMake
# package and the pkg-config file.
file(GLOB_RECURSE libraries LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*libfits_public.so*)
list(LENGTH libraries count)
if(NOT count EQUAL 3)
    message(FATAL_ERROR "expected libfits_public.so, .so.1 and the versioned file, found: ${libraries}")
endif()
list(GET libraries 0 first)
get_filename_component(libdir ${prefix}/${first} DIRECTORY)
file(GLOB versioned ${libdir}/libfits_public.so.*.*.*)
get_filename_component(versioned ${versioned} NAME)
file(READ_SYMLINK ${libdir}/libfits_public.so dev_link)
file(READ_SYMLINK ${libdir}/libfits_public.so.1 soname_link)
if(NOT dev_link STREQUAL "libfits_public.so.1" OR NOT soname_link STREQUAL versioned)
    message(FATAL_ERROR "links: libfits_public.so -> ${dev_link}, libfits_public.so.1 -> ${soname_link}")
endif()
foreach(file include/fits_public.h)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "the prefix lacks ${file}")
    endif()
endforeach()
foreach(file cmake/fits_public/fits_publicConfig.cmake cmake/fits_public/fits_publicConfigVersion.cmake
        cmake/fits_public/fits_publicTargets.cmake pkgconfig/fits_public.pc)
    if(NOT EXISTS ${libdir}/${file})
        message(FATAL_ERROR "the prefix lacks ${libdir}/${file}")
    endif()
endforeach()

# C++ through find_package: the consumer project sees nothing but the prefix.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Debug
    "-DCMAKE_CXX_FLAGS=${sanitize_flag_string}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flag_string}"
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/cmake-build/consumer_cpp ${WORK_DIR}/run COMMAND_ERROR_IS_FATAL ANY)

# C through pkg-config, with the installed library's directory as run path.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
foreach(query cflags libs modversion)
    execute_process(COMMAND ${PKG_CONFIG} --${query} fits_public OUTPUT_VARIABLE pc_${query}
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir fits_public OUTPUT_VARIABLE pc_libdir
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(REAL_PATH ${pc_libdir} pc_libdir)
if(NOT pc_libdir STREQUAL libdir)
    message(FATAL_ERROR "pkg-config's libdir ${pc_libdir} is not the prefix's ${libdir}")
endif()
if(NOT "${pc_modversion}" STREQUAL "${VERSION}")
    message(FATAL_ERROR "pkg-config's version ${pc_modversion} is not ${VERSION}")
endif()
separate_arguments(cflags UNIX_COMMAND "${pc_cflags}")
separate_arguments(libs UNIX_COMMAND "${pc_libs}")
execute_process(COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror ${sanitize_flags} ${cflags}
    ${SOURCE_DIR}/consumer.c -o ${WORK_DIR}/consumer_c ${libs} -Wl,-rpath,${pc_libdir}
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/consumer_c ${WORK_DIR}/run COMMAND_ERROR_IS_FATAL ANY)

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "installed into a fresh prefix; C++ (find_package) and C (pkg-config) consumers built and ran")
