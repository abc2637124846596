// Where the test certificates are: absolute paths into the source tree, given
// by the build (see CMakeLists.txt).
#include "reference_service.hpp"

namespace quillane::testing {

const char* test_ca_pem_path() { return QUILLANE_TEST_CA_PEM; }
const char* test_server_cert_pem_path() { return QUILLANE_TEST_SERVER_CERT_PEM; }
const char* test_server_key_pem_path() { return QUILLANE_TEST_SERVER_KEY_PEM; }

}  // namespace quillane::testing
