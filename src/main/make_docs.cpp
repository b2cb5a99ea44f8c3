// Writes the manual page and the bash completion script, both made from the
// option table the help text is printed from, at build time.
#include <cstdio>
#include <fstream>
#include <string>

#include "main/config.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_docs <corvel.1> <completion script>\n", stderr);
        return 2;
    }
    std::ofstream man(argv[1], std::ios::binary);
    man << corvel::man_page();
    std::ofstream completion(argv[2], std::ios::binary);
    completion << corvel::bash_completion();
    return man && completion ? 0 : 1;
}
