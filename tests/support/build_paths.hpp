#pragma once
// Where the tests find the tree, its fixtures and the built programs. The paths are compiled into
// one small object of each test binary, so the test sources themselves compile alike in every
// checkout (and a compiler cache shares them). Included into every test source by the build.
namespace qelvor_test {
const char* source_dir();
const char* fixtures_dir();
const char* support_dir();
const char* client_bin();
const char* pidfd_refused_lib();
}  // namespace qelvor_test

#define QELVOR_SOURCE_DIR (::qelvor_test::source_dir())
#define QELVOR_FIXTURES_DIR (::qelvor_test::fixtures_dir())
#define QELVOR_SUPPORT_DIR (::qelvor_test::support_dir())
#define QELVOR_CLIENT_BIN (::qelvor_test::client_bin())
#define QELVOR_PIDFD_REFUSED_LIB (::qelvor_test::pidfd_refused_lib())
