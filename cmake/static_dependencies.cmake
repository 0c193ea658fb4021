# velkin_static_libraries: the libraries velkin links, as static archives, for
# the statically linked program (VELKIN_STATIC):
# - libcurl, ISA-L and tinyxml2 from VELKIN_STATIC_PREFIX (lib/), where
#   scripts/package builds them from the Debian sources of the versions the
#   machine has installed (scripts/lib/static_dependencies.sh): Debian ships
#   none of them that a program can link statically;
# - OpenSSL, zlib, bzip2, xxHash, docopt.cpp and c-ares (libcurl's resolver,
#   and velkin's own lookups by glibc's rules) as Debian's own static
#   archives, from the architecture's library folder.
# velkin_core is compiled once against Debian's headers of the same versions.
set(VELKIN_STATIC_PREFIX "" CACHE PATH "Where the static libcurl, ISA-L and tinyxml2 are (include/, lib/)")
if(NOT EXISTS "${VELKIN_STATIC_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "VELKIN_STATIC needs VELKIN_STATIC_PREFIX, the folder that scripts/package builds "
    "the static libcurl, ISA-L and tinyxml2 into (build/static-deps/<arch>)")
endif()

# velkin_static_archive(NAME [BUILT] [LINKS target...]): velkin_static::NAME,
# the imported archive libNAME.a: from VELKIN_STATIC_PREFIX when BUILT (never
# Debian's archive of the same name), else from the system's folders.
function(velkin_static_archive name)
  cmake_parse_arguments(arg "BUILT" "" "LINKS" ${ARGN})
  if(arg_BUILT)
    set(where PATHS ${VELKIN_STATIC_PREFIX}/lib NO_DEFAULT_PATH)
  endif()
  find_library(VELKIN_STATIC_${name} lib${name}.a ${where} REQUIRED)
  add_library(velkin_static::${name} STATIC IMPORTED)
  set_target_properties(velkin_static::${name} PROPERTIES
    IMPORTED_LOCATION ${VELKIN_STATIC_${name}}
    INTERFACE_LINK_LIBRARIES "${arg_LINKS}")
endfunction()

velkin_static_archive(crypto LINKS Threads::Threads ${CMAKE_DL_LIBS})
velkin_static_archive(ssl LINKS velkin_static::crypto)
velkin_static_archive(cares)
velkin_static_archive(curl BUILT LINKS velkin_static::ssl velkin_static::cares Threads::Threads)
velkin_static_archive(isal BUILT)
velkin_static_archive(tinyxml2 BUILT)
velkin_static_archive(docopt)
velkin_static_archive(xxhash)
velkin_static_archive(bz2)

add_library(velkin_static_libraries INTERFACE)
target_link_libraries(velkin_static_libraries INTERFACE
  velkin_static::docopt velkin_static::curl velkin_static::cares velkin_static::tinyxml2 velkin_static::isal
  velkin_static::xxhash velkin_static::bz2 velkin_static::ssl velkin_static::crypto Threads::Threads)
