# Every third-party library comes from Debian's packages (scripts/deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(docopt REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
if(VEYRUN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VEYRUN_TESTS AND VEYRUN_BENCH)
  find_package(benchmark REQUIRED)
  pkg_check_modules(LIBLDAP IMPORTED_TARGET ldap lber)
endif()

# Asio: coroutines, no deprecated names, and no Boost.System library to link.
# Each thread keeps up to 16 freed coroutine frames (and handlers) of each kind
# for reuse, not Asio's default 2: a proxied search nests about ten awaitables,
# and with 2 most of their frames went back to malloc on every operation. Every
# file that includes Asio must see the same value (it sizes a per-thread table).
add_library(veyrun_asio INTERFACE)
target_link_libraries(veyrun_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(veyrun_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
