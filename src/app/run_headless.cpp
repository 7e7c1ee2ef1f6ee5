// Stand-in start until the desktop shell lands.
#include <cstdio>

#include "app/run.hpp"

namespace kp {

int run(int, char**) {
    std::fputs("the desktop shell is not built in this configuration\n", stderr);
    return 101;
}

}  // namespace kp
