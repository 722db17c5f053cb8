# Imported targets for the third-party libraries: the ones scripts/bootstrap.sh
# builds into its cache, and Debian's packages.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
add_library(tavro::libgit2 ALIAS PkgConfig::LIBGIT2)
# The programs' allocator. An index run frees every batch's rows on one thread
# while the extraction workers allocate on others; with the C library's
# allocator the first run of a large tree spent about half of its writer time
# in malloc, free and the page unmapping they cause.
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
add_library(tavro::allocator ALIAS PkgConfig::JEMALLOC)

add_library(tavro::duckdb STATIC IMPORTED GLOBAL)
set_target_properties(tavro::duckdb PROPERTIES
  IMPORTED_LOCATION "${TAVRO_DUCKDB_PREFIX}/lib/libduckdb_static.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRO_DUCKDB_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")

add_library(tavro::tree_sitter STATIC IMPORTED GLOBAL)
set_target_properties(tavro::tree_sitter PROPERTIES
  IMPORTED_LOCATION "${TAVRO_TREE_SITTER_PREFIX}/lib/libtree-sitter.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRO_TREE_SITTER_PREFIX}/include")
foreach(grammar go python rust typescript tsx)
  add_library(tavro::tree_sitter_${grammar} STATIC IMPORTED GLOBAL)
  set_target_properties(tavro::tree_sitter_${grammar} PROPERTIES
    IMPORTED_LOCATION "${TAVRO_TREE_SITTER_PREFIX}/lib/libtree-sitter-${grammar}.a"
    INTERFACE_LINK_LIBRARIES tavro::tree_sitter)
endforeach()

# llama.cpp and ggml, CPU backend only.
set(_llama_libs llama ggml ggml-cpu ggml-base)
set(_llama_targets "")
foreach(lib IN LISTS _llama_libs)
  add_library(tavro::llama_${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(tavro::llama_${lib} PROPERTIES
    IMPORTED_LOCATION "${TAVRO_LLAMA_PREFIX}/lib/lib${lib}.a")
  list(APPEND _llama_targets tavro::llama_${lib})
endforeach()
add_library(tavro_llama INTERFACE)
target_include_directories(tavro_llama SYSTEM INTERFACE "${TAVRO_LLAMA_PREFIX}/include")
target_link_libraries(tavro_llama INTERFACE
  "-Wl,--start-group" ${_llama_targets} "-Wl,--end-group" Threads::Threads ${CMAKE_DL_LIBS} m)
add_library(tavro::llama ALIAS tavro_llama)
