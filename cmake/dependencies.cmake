find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
if(MORAVINE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Every target builds Boost.Asio the same way: no deprecated names, and coroutines with
# error codes rather than exceptions for anything the network can cause.
add_library(moravine_boost INTERFACE)
target_link_libraries(moravine_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(moravine_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# Collects the sources of one folder (recursively) into a static library.
function(moravine_library name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# One GoogleTest executable per tested folder; ctest lists every case on its own.
# moravine_test(name folder libraries... [RESOURCE_LOCK lock]): the tests of one folder; a
# resource lock keeps them from running beside each other.
function(moravine_test name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "RESOURCE_LOCK" "")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE moravine_test_support GTest::gtest GTest::gtest_main ${arg_UNPARSED_ARGUMENTS})
  if(arg_RESOURCE_LOCK)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
