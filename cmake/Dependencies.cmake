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
# No per-thread recycling of operation memory: a block the listener's thread
# frees goes into its cache, travels with a handler to a worker and ends up
# holding an idle connection's wait; after the connections close, those blocks
# lie free between the reactor's records, which it keeps for good, and no page
# of the listener's heap can go back to the system. Measured: 3.7 KB instead of
# 4.2 KB per idle bound connection and 1.3 MB instead of 3.1 MB kept after 5,000
# close, for about 4% more instructions per proxied search (the C library's own
# per-thread cache serves the coroutine frames instead).
add_library(veyrun_asio INTERFACE)
target_link_libraries(veyrun_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(veyrun_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
