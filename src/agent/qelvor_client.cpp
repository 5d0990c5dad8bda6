#include "agent/qelvor_client.hpp"

namespace qelvor_client {

int main(int, char**) { return 0; }

}  // namespace qelvor_client
