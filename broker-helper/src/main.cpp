#include <string>
#include <vector>

#include "corvanthel/broker_helper/broker_agent.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return corvanthel::broker_helper::broker_main(args);
}
