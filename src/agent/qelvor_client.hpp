#pragma once

namespace qelvor_client {

// Process entry: builds the runtime, runs the main body, returns the exit status.
int main(int argc, char** argv);

}  // namespace qelvor_client
