#include "agent/qelvor_client.hpp"

int main(int argc, char** argv) {
    return qelvor_client::main(argc, argv);
}
