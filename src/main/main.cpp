#include <cstdio>

int main() {
    std::puts("corvel 1.0.1");
    return 0;
}
